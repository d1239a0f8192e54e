#pragma once

// Whether Hermes is on this computer: its program and its state database.

#include "WendroConnectorKit/AgentEnvironment/AgentPresence.hpp"

namespace wendro {

struct HermesPresence {
    // Asks each question once and never fails.
    static ConnectorProbe probe(const AgentPresence::Context& where);
};

}  // namespace wendro
