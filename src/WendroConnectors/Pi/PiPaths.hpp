#pragma once

// Pi's own folders and its executable.

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"

#include <optional>
#include <string>

namespace wendro {

struct PiPaths {
    std::string agentDirectory;

    PiPaths();  // ~/.pi/agent
    explicit PiPaths(std::string agentDirectoryValue) : agentDirectory(std::move(agentDirectoryValue)) {}
    // <home>/.pi/agent
    static PiPaths underHome(const std::string& home);

    std::string sessionsDirectory() const;
    static std::optional<std::string> locateExecutable(const FileSystemAccess& fs = FileSystemAccess::standard());
};

}  // namespace wendro
