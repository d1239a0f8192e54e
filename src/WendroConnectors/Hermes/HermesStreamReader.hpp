#pragma once

// Hermes' one-shot stream-JSON output (one JSON object a line) turned into what the connector
// needs: the session id as early as Hermes reports it, the final answer, and whether the run
// failed and why. A plain value; the launch keeps it behind a lock.

#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Transport/LineSplitter.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

class HermesStreamReader {
public:
    struct Result {
        std::optional<std::string> sessionID;
        std::optional<std::string> lastText;  // trimmed
        bool failed = false;
        std::optional<std::string> errorMessage;
        // The end of hermes' error output (ErrorOutputTail): why a run failed that said nothing
        // else, in place of the reader's text about its exit status.
        std::optional<std::string> errorOutput{};
        bool operator==(const Result&) const = default;
    };

    // Unterminated output beyond this is dropped.
    static constexpr std::size_t maxBufferBytes = 8'388'608;

    // The session id when this chunk completed the line that set it.
    std::optional<std::string> feed(std::string_view chunk);
    Result finish(std::int32_t exitStatus, std::optional<std::string> errorOutput = std::nullopt) {
        return finish(ProcessExit{true, exitStatus}, std::move(errorOutput));
    }
    Result finish(ProcessExit exit, std::optional<std::string> errorOutput = std::nullopt);

    static std::optional<std::int64_t> exitCode(const JSONValue* value);
    static std::optional<std::string> errorText(const JSONValue* value);

private:
    std::optional<std::string> parseLine(std::string_view line);
    std::optional<std::string> captureSessionID(const JSONValue& object);

    LineSplitter lines_{maxBufferBytes, LineSplitter::Overlong::dropUnfinished};
    std::optional<std::string> sessionID_;
    std::string streamedText_;
    std::optional<std::string> resultText_;
    bool sawResult_ = false;
    bool resultFailed_ = false;
    std::optional<std::string> errorMessage_;
    bool finished_ = false;
};

}  // namespace wendro
