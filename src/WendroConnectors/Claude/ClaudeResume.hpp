#pragma once

// Continuing a Claude Code session at the computer: `claude --resume <id>`.

#include "WendroConnectorKit/AgentEnvironment/DesktopResume.hpp"

#include <optional>
#include <string>

namespace wendro {

struct ClaudeResume {
    // With its program found; none when the task holds no usable session id.
    static std::optional<DesktopResumeCommand> command(const TaskRecord& task, const std::string& program,
                                                       const DesktopResume::Finders& finders);
};

}  // namespace wendro
