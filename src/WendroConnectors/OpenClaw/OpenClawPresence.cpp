#include "WendroConnectors/OpenClaw/OpenClawPresence.hpp"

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
    const std::string config = PlatformPath::join(folder, "openclaw.json");
    if (fileExists(config)) return found(Status::ok, std::nullopt, executable);
    return found(Status::degraded, "未找到 OpenClaw 配置：" + config, executable);
}

std::vector<std::string> OpenClawPresence::watched(const AgentPresence::Context& where) {
    const FileSystemAccess& fs = *where.fs;
    std::vector<std::string> paths = AgentBinary::watchedPaths({}, fs);
    paths.push_back(PlatformPath::join(plain(PlatformPath::join(fs.homeDirectory(), ".openclaw")), "openclaw.json"));
    return paths;
}

}  // namespace wendro
