#include "WendroConnectors/Pi/PiPresence.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentPresence.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectors/Pi/PiPaths.hpp"

namespace wendro {

using namespace AgentPresence;
using Status = ConnectorInfo::Status;

ConnectorProbe PiPresence::probe(const AgentPresence::Context& where) {
    const FileSystemAccess& fs = *where.fs;
    if (PiPaths::locateExecutable(fs)) return found();
    if (folderExists(PlatformPath::join(fs.homeDirectory(), ".pi/agent")))
        return readOnly("未找到 pi 可执行文件，只能只读展示");
    return missing("本机未检测到 Pi");
}

std::vector<std::string> PiPresence::watched(const AgentPresence::Context& where) {
    const FileSystemAccess& fs = *where.fs;
    std::vector<std::string> paths = AgentBinary::watchedPaths({}, fs);
    paths.push_back(PlatformPath::join(fs.homeDirectory(), ".pi/agent"));
    return paths;
}

}  // namespace wendro
