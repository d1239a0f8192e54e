#include "WendroConnectors/Hermes/HermesPaths.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <sys/stat.h>

namespace wendro {

HermesPaths::HermesPaths() : HermesPaths(underHome(PlatformPath::homeDirectory())) {}

HermesPaths HermesPaths::underHome(const std::string& home) { return HermesPaths(PlatformPath::join(home, ".hermes")); }

std::optional<std::string> HermesPaths::stateDatabase() const {
    std::string path = PlatformPath::join(hermesHome, "state.db");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
}

std::optional<std::string> HermesPaths::locateExecutable(const FileSystemAccess& fs) {
    return AgentBinary::locate("hermes", {}, fs);
}

}  // namespace wendro
