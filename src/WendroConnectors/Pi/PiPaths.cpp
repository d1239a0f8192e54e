#include "WendroConnectors/Pi/PiPaths.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"

namespace wendro {

PiPaths::PiPaths() : agentDirectory(PlatformPath::join(PlatformPath::join(PlatformPath::homeDirectory(), ".pi"), "agent")) {}

std::string PiPaths::sessionsDirectory() const {
    return PlatformPath::join(agentDirectory, "sessions");
}

std::optional<std::string> PiPaths::locateExecutable(const FileSystemAccess& fs) {
    return AgentBinary::locate("pi", {}, fs);
}

}  // namespace wendro
