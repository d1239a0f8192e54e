#pragma once

// OpenClaw's state folder, its configuration file and its executable.

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"

#include <optional>
#include <string>

namespace wendro {

struct OpenClawPaths {
    std::string stateDirectory;

    OpenClawPaths();  // ~/.openclaw
    explicit OpenClawPaths(std::string stateDirectoryValue) : stateDirectory(std::move(stateDirectoryValue)) {}

    std::string configFile() const;
    static std::optional<std::string> locateExecutable(const FileSystemAccess& fs = FileSystemAccess::standard());
};

}  // namespace wendro
