#include "WendroConnectorKit/AgentEnvironment/AgentPresence.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"

#include <sys/stat.h>

namespace wendro::AgentPresence {

std::string Context::home(ConnectorKind kind, const std::string& standard) const {
    auto it = homes.find(kind);
    return it != homes.end() && it->second ? it->second() : standard;
}

ConnectorProbe found(ConnectorInfo::Status status, std::optional<std::string> error, bool program) {
    return ConnectorProbe{true, status, std::move(error), program};
}

ConnectorProbe readOnly(std::string error) { return found(ConnectorInfo::Status::degraded, std::move(error), false); }

ConnectorProbe missing(std::string error) {
    return ConnectorProbe{false, ConnectorInfo::Status::degraded, std::move(error), false};
}

bool folderExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string plain(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace wendro::AgentPresence
