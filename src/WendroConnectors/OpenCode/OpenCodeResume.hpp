#pragma once

// Continuing an OpenCode session (an ACP task of the "opencode" agent) at the computer:
// `opencode --session <id>`.

#include "WendroConnectorKit/AgentEnvironment/DesktopResume.hpp"

#include <optional>
#include <string>

namespace wendro {

struct OpenCodeResume {
    // With its program found; none when the task holds no usable session id.
    static std::optional<DesktopResumeCommand> command(const TaskRecord& task, const std::string& program,
                                                       const DesktopResume::Finders& finders);
};

}  // namespace wendro
