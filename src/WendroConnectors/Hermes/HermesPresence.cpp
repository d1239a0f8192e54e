#include "WendroConnectors/Hermes/HermesPresence.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentPresence.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectors/Hermes/HermesPaths.hpp"

namespace wendro {

using namespace AgentPresence;
using Status = ConnectorInfo::Status;

ConnectorProbe HermesPresence::probe(const AgentPresence::Context& where) {
    const FileSystemAccess& fs = *where.fs;
    const std::string home = plain(PlatformPath::join(fs.homeDirectory(), ".hermes"));
    const bool executable = HermesPaths::locateExecutable(fs).has_value();
    const bool sessions = fileExists(PlatformPath::join(home, "state.db"));
    if (executable && sessions) return found();
    if (sessions) return readOnly("未找到 hermes 可执行文件，只能只读展示");
    // No session yet is a Hermes ready for its first one.
    if (executable) return found();
    return missing("本机未检测到 Hermes");
}

std::vector<std::string> HermesPresence::watched(const AgentPresence::Context& where) {
    const FileSystemAccess& fs = *where.fs;
    std::vector<std::string> paths = AgentBinary::watchedPaths({}, fs);
    paths.push_back(PlatformPath::join(plain(PlatformPath::join(fs.homeDirectory(), ".hermes")), "state.db"));
    return paths;
}

}  // namespace wendro
