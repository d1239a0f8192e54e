#include "WendroConnectors/OpenClaw/OpenClawPaths.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <sys/stat.h>

namespace wendro {

OpenClawPaths::OpenClawPaths() : stateDirectory(PlatformPath::join(PlatformPath::homeDirectory(), ".openclaw")) {}

std::string OpenClawPaths::configFile() const { return PlatformPath::join(stateDirectory, "openclaw.json"); }

std::optional<std::string> OpenClawPaths::locateExecutable(const FileSystemAccess& fs) {
    return AgentBinary::locate("openclaw", {}, fs);
}

}  // namespace wendro
