#pragma once

// The words every agent's presence probe is made of: found, found but read-only, missing, and
// the file-system questions they ask. A probe never fails.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace wendro {
struct ConnectorProbe;
}

namespace wendro::AgentPresence {

// What the probes look at: a view of the file system (it must outlive the probes) and the
// agents' home folders that the host keeps itself (Codex's follows the settings).
struct Context {
    const FileSystemAccess* fs = &FileSystemAccess::standard();
    std::map<ConnectorKind, std::function<std::string()>> homes{};

    // The host's folder for the kind, else `standard`.
    std::string home(ConnectorKind kind, const std::string& standard) const;
};

// Without its program no task can start, whatever else is there.
ConnectorProbe found(ConnectorInfo::Status status = ConnectorInfo::Status::ok, std::optional<std::string> error = std::nullopt,
                     bool program = true);
// The agent's files are here, its program is not.
ConnectorProbe readOnly(std::string error);
ConnectorProbe missing(std::string error);

bool folderExists(const std::string& path);
bool fileExists(const std::string& path);
// Texts name folders without a final slash.
std::string plain(std::string path);

}  // namespace wendro::AgentPresence
