#pragma once

// Whether Pi is on this computer: its program and its agent folder.

#include "WendroConnectorKit/AgentEnvironment/AgentPresence.hpp"

namespace wendro {

struct PiPresence {
    // Asks each question once and never fails.
    static ConnectorProbe probe(const AgentPresence::Context& where);
};

}  // namespace wendro
