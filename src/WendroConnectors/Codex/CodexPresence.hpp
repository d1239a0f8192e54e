#pragma once

// Whether Codex is on this computer: its program and its databases.

#include "WendroConnectorKit/AgentEnvironment/AgentPresence.hpp"

namespace wendro {

struct CodexPresence {
    // Asks each question once and never fails.
    static ConnectorProbe probe(const AgentPresence::Context& where);
};

}  // namespace wendro
