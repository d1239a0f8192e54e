#pragma once

// Hermes' home, its state database and its executable.

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"

#include <optional>
#include <string>

namespace wendro {

struct HermesPaths {
    std::string hermesHome;

    HermesPaths();  // ~/.hermes
    explicit HermesPaths(std::string hermesHomeValue) : hermesHome(std::move(hermesHomeValue)) {}
    // <home>/.hermes
    static HermesPaths underHome(const std::string& home);

    // hermesHome/state.db while that file exists.
    std::optional<std::string> stateDatabase() const;
    static std::optional<std::string> locateExecutable(const FileSystemAccess& fs = FileSystemAccess::standard());
};

}  // namespace wendro
