#pragma once

// Finding agents' executables where installers put them, then on the daemon's
// PATH, and the environment to start them with.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

// The file-system questions the executable search asks; tests and callers
// may answer them differently.
class FileSystemAccess {
public:
    virtual ~FileSystemAccess() = default;
    virtual bool isExecutableFile(const std::string& path) const;
    // Names in a folder; nothing when it cannot be listed.
    virtual std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path) const;
    virtual std::string homeDirectory() const;
    // The PATH whose folders the search ends with: this process's.
    virtual std::optional<std::string> searchPath() const;

    static const FileSystemAccess& standard();
};

struct AgentBinary {
    using Environment = std::map<std::string, std::string>;

    static constexpr std::array<std::string_view, 8> commonDirectories = {
        "~/.local/bin", "/opt/homebrew/bin", "/usr/local/bin", "~/.npm-global/bin",
        "~/.bun/bin",   "~/.volta/bin",      "~/Library/pnpm", "/usr/bin",
    };

    static constexpr std::string_view nvmRoot = "~/.nvm/versions/node";

    // The folders the search looks in, in its order: the fixed folders, extraDirectories, the
    // nvm folders, then the absolute PATH entries.
    static std::vector<std::string> searchDirectories(const std::vector<std::string>& extraDirectories,
                                                      const FileSystemAccess& fs = FileSystemAccess::standard());
    // What to watch for a program installed or removed: the search folders and nvm's versions.
    static std::vector<std::string> watchedPaths(const std::vector<std::string>& extraDirectories,
                                                 const FileSystemAccess& fs = FileSystemAccess::standard());

    // The first executable `name` in searchDirectories.
    static std::optional<std::string> locate(std::string_view name, const std::vector<std::string>& extraDirectories,
                                             const FileSystemAccess& fs = FileSystemAccess::standard());

    // ~/.nvm/versions/node/<version>/bin, highest version first.
    static std::vector<std::string> nvmBinDirectories(const FileSystemAccess& fs = FileSystemAccess::standard());

    // The executable's folder, then the folder of its resolved target when different.
    static std::vector<std::string> executableDirectories(const std::string& executable);

    // base with PATH led by the executable's folders, then overrides on top.
    static Environment launchEnvironment(const std::string& executable, const Environment& overrides, const Environment& base);
};

}  // namespace wendro
