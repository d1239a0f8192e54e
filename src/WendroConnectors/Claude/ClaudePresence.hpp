#pragma once

// Whether Claude Code is on this computer: its program, its home (CLAUDE_CONFIG_DIR
// first) and the host's hooks in it.

#include "WendroConnectorKit/AgentEnvironment/AgentPresence.hpp"

#include <string>
#include <vector>

namespace wendro {

struct ClaudePresence {
    // Asks each question once and never fails.
    static ConnectorProbe probe(const AgentPresence::Context& where);
    // Where a change can change the probe's answer.
    static std::vector<std::string> watched(const AgentPresence::Context& where);
};

}  // namespace wendro
