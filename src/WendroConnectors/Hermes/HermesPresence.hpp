#pragma once

// Whether Hermes is on this computer: its program and its state database.

#include <string>
#include <vector>

namespace wendro {

struct ConnectorProbe;
namespace AgentPresence {
struct Context;
}

struct HermesPresence {
    // Asks each question once and never fails.
    static ConnectorProbe probe(const AgentPresence::Context& where);
    // Where a change can change the probe's answer.
    static std::vector<std::string> watched(const AgentPresence::Context& where);
};

}  // namespace wendro
