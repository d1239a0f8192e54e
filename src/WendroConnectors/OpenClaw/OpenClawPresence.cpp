#include "WendroConnectors/OpenClaw/OpenClawPresence.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentPresence.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectors/OpenClaw/OpenClawPaths.hpp"

namespace wendro {

using namespace AgentPresence;
using Status = ConnectorInfo::Status;

ConnectorProbe OpenClawPresence::probe(const AgentPresence::Context& where) {
    const FileSystemAccess& fs = *where.fs;
    const std::string folder = plain(PlatformPath::join(fs.homeDirectory(), ".openclaw"));
    const bool executable = OpenClawPaths::locateExecutable(fs).has_value();
    if (!executable && !folderExists(folder)) return missing("本机未检测到 OpenClaw");
    // Tasks go to the gateway, which this host never starts: a gateway run as a service, in a
    // container or under a node manager leaves no program on the daemon's search path.
    const std::string config = PlatformPath::join(folder, "openclaw.json");
    if (fileExists(config)) return found(Status::ok);
    return found(Status::degraded, "未找到 OpenClaw 配置：" + config);
}

std::vector<std::string> OpenClawPresence::watched(const AgentPresence::Context& where) {
    const FileSystemAccess& fs = *where.fs;
    std::vector<std::string> paths = AgentBinary::watchedPaths({}, fs);
    paths.push_back(PlatformPath::join(plain(PlatformPath::join(fs.homeDirectory(), ".openclaw")), "openclaw.json"));
    return paths;
}

}  // namespace wendro
