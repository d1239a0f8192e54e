#pragma once

// An agent definition the host read from the user's files and rejected, with the reason shown
// to the user.

#include <string>

namespace wendro {

struct AgentManifestProblem {
    std::string file;
    std::string reason;
    bool operator==(const AgentManifestProblem&) const = default;
};

}  // namespace wendro
