#pragma once

#include "WendroConnectorKit/Platform/PollingReadability.hpp"
#include "WendroConnectorKit/Transport/LineSplitter.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace wendro {

// Reads Claude Code's stream-JSON output (one JSON object a line) and reports its session id, control
// requests, results and, at the end of the stream, a summary of the run.
class StreamJSONReader : public std::enable_shared_from_this<StreamJSONReader> {
public:
    struct Result {
        std::optional<std::string> sessionID;
        std::optional<std::string> lastText;
        bool failed = false;
        std::optional<std::string> errorText;
        bool operator==(const Result&) const = default;
    };

    // Lines may be as long as the JSON-RPC peer's; a longer one is reported, not silently lost.
    static constexpr std::size_t maxLineBytes = 16'777'216;

    static std::shared_ptr<StreamJSONReader> create(std::shared_ptr<FileHandle> handle) {
        return std::make_shared<StreamJSONReader>(std::move(handle));
    }
    explicit StreamJSONReader(std::shared_ptr<FileHandle> handle) : handle_(std::move(handle)) {}

    // The first bytes of an over-long line kept for its report (enough for a request id).
    static constexpr std::size_t overlongHeadBytes = 4096;

    // The reader's one listener. It is called on the reader's thread, never under its lock; of
    // one read, over-long lines first, then the session id, the control lines and the result.
    class Listener {
    public:
        virtual ~Listener() = default;
        // The first init line's session id, once.
        virtual void sessionStarted(const std::string& sessionID) = 0;
        // A control request or cancellation, with the session id known when it was read.
        virtual void controlLine(const std::string& line, const std::optional<std::string>& sessionID) = 0;
        // The size and the first bytes of a line that passed maxLineBytes; its bytes are skipped
        // up to its line feed. In order with the control lines.
        virtual void overlongLine(std::size_t bytes, const std::string& head) = 0;
        virtual void resultSeen() = 0;
        // The end of the stream, once.
        virtual void finished(const Result& result) = 0;
    };

    // None: nothing is reported (a listener already called may still be running).
    void setListener(std::shared_ptr<Listener> listener);

    void start();
    void finish();

    // One intake step; the readability handler calls it with each read.
    void intake(std::string_view bytes);

private:
    std::shared_ptr<FileHandle> handle_;
    std::mutex mutex_;
    LineSplitter lines_{maxLineBytes, LineSplitter::Overlong::skipToLineFeed, overlongHeadBytes};
    std::optional<std::string> sessionID_;
    std::optional<std::string> lastText_;
    std::optional<std::string> errorText_;
    bool sawResult_ = false;
    bool failed_ = false;
    bool finished_ = false;
    std::shared_ptr<Listener> listener_;
};

}  // namespace wendro
