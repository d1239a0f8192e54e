#pragma once

// Continuing a Pi session at the computer: `pi --session <its file>`.

#include "WendroConnectorKit/AgentEnvironment/DesktopResume.hpp"

#include <optional>
#include <string>

namespace wendro {

struct PiResume {
    // With its program found; none when the task holds no usable session id.
    static std::optional<DesktopResumeCommand> command(const TaskRecord& task, const std::string& program,
                                                       const DesktopResume::Finders& finders);
};

}  // namespace wendro
