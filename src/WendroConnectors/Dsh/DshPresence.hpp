#pragma once

// Whether DeepSeek Harness is on this computer: an installation (detected afresh at every
// check: a dsh executable, or the npm package in the npx cache with a node new enough to run it)
// and its sessions folder.

#include <string>
#include <vector>

namespace wendro {

struct ConnectorProbe;
namespace AgentPresence {
struct Context;
}

struct DshPresence {
    // Asks each question once and never fails.
    static ConnectorProbe probe(const AgentPresence::Context& where);
    // Where a change can change the probe's answer.
    static std::vector<std::string> watched(const AgentPresence::Context& where);
};

}  // namespace wendro
