#pragma once

// Whether OpenClaw is on this computer: its program, its state folder and its configuration.

#include <string>
#include <vector>

namespace wendro {

struct ConnectorProbe;
namespace AgentPresence {
struct Context;
}

struct OpenClawPresence {
    // Asks each question once and never fails.
    static ConnectorProbe probe(const AgentPresence::Context& where);
    // Where a change can change the probe's answer.
    static std::vector<std::string> watched(const AgentPresence::Context& where);
};

}  // namespace wendro
