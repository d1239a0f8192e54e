#include "WendroConnectors/Claude/ClaudePresence.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentPresence.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroConnectors/Claude/ClaudeHookInstaller.hpp"
#include "WendroConnectors/Claude/ClaudePaths.hpp"

#include <cstdlib>

namespace wendro {

using namespace AgentPresence;
using Status = ConnectorInfo::Status;

ConnectorProbe ClaudePresence::probe(const AgentPresence::Context& where) {
    const FileSystemAccess& fs = *where.fs;
    const char* configured = std::getenv("CLAUDE_CONFIG_DIR");
    const std::string claudeHome = ClaudePaths::claudeHomeFor(
        configured ? std::optional<std::string>(configured) : std::nullopt, fs.homeDirectory());
    auto hooksInstalled = [&claudeHome] {
        return ClaudeHookInstaller::isInstalled(claudeHome, LocalHookServer::defaultSupportDirectory().string());
    };
    if (ClaudePaths::findExecutable(fs)) {
        if (hooksInstalled()) return found();
        return found(Status::degraded, std::string(hooksMissing));
    }
    if (folderExists(plain(claudeHome)) && hooksInstalled()) return readOnly("未找到 claude 可执行文件，只能看不能发起新任务");
    return missing("本机未检测到 Claude Code");
}

std::vector<std::string> ClaudePresence::watched(const AgentPresence::Context& where) {
    const FileSystemAccess& fs = *where.fs;
    const char* configured = std::getenv("CLAUDE_CONFIG_DIR");
    const std::string claudeHome = ClaudePaths::claudeHomeFor(
        configured ? std::optional<std::string>(configured) : std::nullopt, fs.homeDirectory());
    std::vector<std::string> paths = AgentBinary::watchedPaths({}, fs);
    for (std::string_view fixed : ClaudePaths::fixedExecutablePaths)
        paths.push_back(PlatformPath::expandingTilde(fixed, fs.homeDirectory()));
    paths.push_back(ClaudePaths(claudeHome).settingsFile());
    return paths;
}

}  // namespace wendro
