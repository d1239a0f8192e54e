#include "WendroConnectors/Claude/ClaudePaths.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <cstdlib>

namespace wendro {

std::string ClaudePaths::defaultClaudeHome() {
    const char* configured = std::getenv("CLAUDE_CONFIG_DIR");
    return claudeHomeFor(configured ? std::optional<std::string>(configured) : std::nullopt, PlatformPath::homeDirectory());
}

std::string ClaudePaths::claudeHomeFor(const std::optional<std::string>& configDirectory, const std::string& home) {
    // A relative value is ignored rather than resolved against whatever folder we run in.
    if (configDirectory && configDirectory->starts_with('/')) return *configDirectory;
    return PlatformPath::join(home, ".claude");
}

std::string ClaudePaths::projectsDirectory() const { return PlatformPath::join(claudeHome, "projects"); }
std::string ClaudePaths::settingsFile() const { return PlatformPath::join(claudeHome, "settings.json"); }
std::string ClaudePaths::settingsBackupFile() const { return PlatformPath::join(claudeHome, "settings.json.wendro.bak"); }

std::optional<std::string> ClaudePaths::findExecutable(const FileSystemAccess& fs) {
    const std::string home = fs.homeDirectory();
    for (std::string_view fixed : fixedExecutablePaths) {
        std::string path = PlatformPath::expandingTilde(fixed, home);
        if (fs.isExecutableFile(path)) return path;
    }
    return AgentBinary::locate("claude", {}, fs);
}

}  // namespace wendro
