#pragma once

// The process side of one `pi --mode json` run: its command line, the child (a one-shot agent
// run), and the reader that turns pi's JSON-lines events into a session id and a result.

#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/Platform/AgentRunProcess.hpp"
#include "WendroConnectorKit/Transport/LineSplitter.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

using PiLaunchRequest = AgentRunRequest;
using PiProcessHandle = AgentRunHandle;
using PiProcessLauncher = AgentRunLauncher;
using PiSubprocessLauncher = AgentRunSubprocessLauncher;

// pi's events, one JSON object a line (split at LF only: U+2028 is valid inside a JSON string).
class PiJSONStreamReader {
public:
    struct Result {
        std::optional<std::string> sessionID;
        std::optional<std::string> lastText;
        bool failed = false;
        bool aborted = false;
        std::optional<std::string> errorMessage;
        // The end of pi's error output (ErrorOutputTail): why a run failed that said nothing else.
        std::optional<std::string> errorOutput{};
        bool operator==(const Result&) const = default;
    };

    // An unfinished line longer than this is dropped.
    static constexpr std::size_t maxLineBytes = 4'194'304;

    // Set both before the process starts; they are called outside the lock, on the caller's thread.
    void setCallbacks(std::function<void(const std::string&)> sessionID, std::function<void(const Result&)> finished);

    void feed(std::string_view chunk);
    void parseLine(std::string_view line);
    // Ends the run once; with an exit status, a last line without LF is parsed first.
    void finish(std::optional<std::int32_t> exitStatus, std::optional<std::string> errorOutput = std::nullopt);

private:
    std::mutex lock_;
    LineSplitter lines_{maxLineBytes, LineSplitter::Overlong::dropUnfinished};
    std::optional<std::string> sessionID_;
    std::optional<std::string> lastText_;
    std::optional<std::string> lastStopReason_;
    std::optional<std::string> errorMessage_;
    bool finished_ = false;
    std::function<void(const std::string&)> sessionIDCallback_;
    std::function<void(const Result&)> finishedCallback_;
};

// "--mode json", then "--session <file>" for a follow-up and the tool instructions when tools are
// available. The prompt is no argument: pi reads it from its standard input, where neither
// another user's `ps` sees it nor pi takes it for an option or a file reference.
std::vector<std::string> piArguments(const std::optional<std::string>& sessionFile,
                                     const std::optional<AgentToolsInjection>& injection);

}  // namespace wendro
