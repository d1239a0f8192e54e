#pragma once

// A short run of a helper program whose standard output is the answer (a version probe, a help
// text, a decoder): started, read within a time limit, and stopped when it overruns.

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <string>

namespace wendro {

struct ProgramOutput {
    std::string output;               // at most maxBytes of it
    std::optional<ProcessExit> exit;  // none when it overran and was stopped

    // Blocks the calling thread. Standard input and error go to the null device unless `options`
    // says otherwise; standard output is always the pipe read here. At `limit` the child's group
    // gets `stopSignal`; it is reaped by then or killed on return. Throws SpawnError.
    static ProgramOutput run(SpawnOptions options, std::chrono::milliseconds limit, std::size_t maxBytes,
                             int stopSignal = SIGTERM);
};

}  // namespace wendro
