#pragma once

// Continuing an OpenClaw session at the computer: `openclaw tui --session <id>`.

#include "WendroConnectorKit/AgentEnvironment/DesktopResume.hpp"

#include <optional>
#include <string>

namespace wendro {

struct OpenClawResume {
    // With its program found; none when the task holds no usable session id.
    static std::optional<DesktopResumeCommand> command(const TaskRecord& task, const std::string& program,
                                                       const DesktopResume::Finders& finders);
};

}  // namespace wendro
