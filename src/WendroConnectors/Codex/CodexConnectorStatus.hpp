#pragma once

// How the Codex connector's app-server is doing, as it tells its owner; light enough for the
// owner's headers.

#include <cstdint>
#include <optional>
#include <string>

namespace wendro {

struct CodexConnectorStatus {
    enum class Phase { restarting, stopped, starting, ready };
    Phase phase = Phase::stopped;
    double restartAfter = 0;  // seconds, for restarting
    std::int64_t generation = 0;
    std::int64_t liveTaskCount = 0;
    std::optional<std::string> detail{};
    bool operator==(const CodexConnectorStatus&) const = default;
};

}  // namespace wendro
