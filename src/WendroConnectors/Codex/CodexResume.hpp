#pragma once

// Continuing a Codex session at the computer: `codex resume <id>`.

#include "WendroConnectorKit/AgentEnvironment/DesktopResume.hpp"

#include <optional>
#include <string>

namespace wendro {

struct CodexResume {
    // With its program found; none when the task holds no usable session id.
    static std::optional<DesktopResumeCommand> command(const TaskRecord& task, const std::string& program,
                                                       const DesktopResume::Finders& finders);
};

}  // namespace wendro
