#include "WendroConnectors/Codex/CodexPresence.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentPresence.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectors/Codex/CodexPaths.hpp"

namespace wendro {

using namespace AgentPresence;
using Status = ConnectorInfo::Status;

ConnectorProbe CodexPresence::probe(const AgentPresence::Context& where) {
    const FileSystemAccess& fs = *where.fs;
    const std::string home = plain(where.home(ConnectorKind::codex, PlatformPath::join(fs.homeDirectory(), ".codex")));
    const bool executable = CodexPaths::findExecutable(fs).has_value();
    const CodexPaths paths(home);
    // The history database comes with the first turn; a Codex that ran none has its state alone,
    // and one never run has no home yet: no fault, only no tasks so far.
    const bool data = paths.stateDatabase().has_value();
    if (executable) return found();
    if (data) return readOnly("未找到 codex 可执行文件，只能只读展示");
    return missing("本机未检测到 Codex：" + home);
}

std::vector<std::string> CodexPresence::watched(const AgentPresence::Context& where) {
    const FileSystemAccess& fs = *where.fs;
    std::vector<std::string> paths = AgentBinary::watchedPaths({}, fs);
    for (std::string_view program : CodexPaths::desktopExecutables) paths.emplace_back(program);
    paths.push_back(plain(where.home(ConnectorKind::codex, PlatformPath::join(fs.homeDirectory(), ".codex"))));
    return paths;
}

}  // namespace wendro
