#include "WendroConnectors/Pi/PiPaths.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"

namespace wendro {

PiPaths::PiPaths() : PiPaths(underHome(PlatformPath::homeDirectory())) {}

PiPaths PiPaths::underHome(const std::string& home) {
    return PiPaths(PlatformPath::join(PlatformPath::join(home, ".pi"), "agent"));
}

std::string PiPaths::sessionsDirectory() const { return PlatformPath::join(agentDirectory, "sessions"); }

std::optional<std::string> PiPaths::locateExecutable(const FileSystemAccess& fs) { return AgentBinary::locate("pi", {}, fs); }

}  // namespace wendro
