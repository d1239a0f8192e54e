#pragma once

// Where Codex lives on this computer: its home folder, the codex executable to start and the
// current one of its SQLite databases. Every lookup only inspects the file system.

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

struct CodexPaths {
    // Where a desktop bridge advertises itself to the host: <host data folder>/codex-desktop-bridge.
    static std::filesystem::path bridgeFolderUnder(const std::filesystem::path& dataFolder);

    // The command lines inside the desktop app bundles, checked first.
    static constexpr std::array<std::string_view, 4> desktopExecutables = {
        "/Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex",
        "/Applications/ChatGPT.app/Contents/Resources/codex",
        "/Applications/Codex.app/Contents/Resources/codex-cli/bin/codex",
        "/Applications/Codex.app/Contents/Resources/codex",
    };
    // The npm platform package of this build.
    static constexpr std::string_view platformSuffix = "linux-x64";
    static constexpr std::string_view targetTriple = "x86_64-unknown-linux-musl";

    std::string codexHome;

    explicit CodexPaths(std::string home) : codexHome(std::move(home)) {}

    // The codex executable to run, or none.
    static std::optional<std::string> defaultExecutable(const FileSystemAccess& fs = FileSystemAccess::standard());
    static std::optional<std::string> findExecutable(const FileSystemAccess& fs = FileSystemAccess::standard());
    // The native executable an npm installation ships, given the package root (…/@openai/codex).
    static std::optional<std::string> nativeBinary(const std::string& packageRoot,
                                                   const FileSystemAccess& fs = FileSystemAccess::standard());

    std::optional<std::string> stateDatabase(const FileSystemAccess& fs = FileSystemAccess::standard()) const;
    std::optional<std::string> threadHistoryDatabase(const FileSystemAccess& fs = FileSystemAccess::standard()) const;
    // "<name>_<N>.sqlite" in the folder with the greatest integer N; the first listed on a tie.
    static std::optional<std::string> latestDatabase(std::string_view name, const std::string& home,
                                                     const FileSystemAccess& fs = FileSystemAccess::standard());
};

}  // namespace wendro
