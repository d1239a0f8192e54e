#pragma once

// Whether OpenClaw is on this computer: its program, its state folder and its configuration.

#include "WendroConnectorKit/AgentEnvironment/AgentPresence.hpp"

namespace wendro {

struct OpenClawPresence {
    // Asks each question once and never fails.
    static ConnectorProbe probe(const AgentPresence::Context& where);
};

}  // namespace wendro
