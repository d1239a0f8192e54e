#pragma once

// Where Claude Code keeps its data on this computer and where its command line is.

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct ClaudePaths {
    static constexpr std::array<std::string_view, 4> fixedExecutablePaths = {"~/.local/bin/claude", "/opt/homebrew/bin/claude",
                                                                             "/usr/local/bin/claude", "/usr/bin/claude"};

    std::string claudeHome;
    // Folders of the desktop app's session records; none on this platform by default.
    std::vector<std::string> desktopSessionsDirectories;

    explicit ClaudePaths(std::string home, std::optional<std::vector<std::string>> desktopFolders = {})
        : claudeHome(std::move(home)), desktopSessionsDirectories(desktopFolders.value_or(std::vector<std::string>{})) {}

    // $CLAUDE_CONFIG_DIR when it is an absolute path (taken as written), else ~/.claude.
    static std::string defaultClaudeHome();
    // The same rule for a given CLAUDE_CONFIG_DIR value and home folder.
    static std::string claudeHomeFor(const std::optional<std::string>& configDirectory, const std::string& home);
    static ClaudePaths standard() { return ClaudePaths(defaultClaudeHome()); }

    std::string projectsDirectory() const;
    std::string settingsFile() const;
    std::string settingsBackupFile() const;

    // The first executable of the fixed locations, else the common agent folders; the path as
    // tested (links not resolved). Asks the file system anew on every call.
    static std::optional<std::string> findExecutable(const FileSystemAccess& fs = FileSystemAccess::standard());

    bool operator==(const ClaudePaths&) const = default;
};

}  // namespace wendro
