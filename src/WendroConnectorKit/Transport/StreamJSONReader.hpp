#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "WendroConnectorKit/Platform/PollingReadability.hpp"

namespace wendro {

// Reads an agent's stream-JSON output (one JSON object a line) and reports its session id, control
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

    void setSessionIDCallback(std::function<void(const std::string&)> callback);
    void setFinishedCallback(std::function<void(const Result&)> callback);
    void setControlCallback(std::function<void(const std::string& line, const std::optional<std::string>& sessionID)> callback);
    void setResultCallback(std::function<void()> callback);
    // The first bytes of an over-long line kept for its callback (enough for a request id).
    static constexpr std::size_t overlongHeadBytes = 4096;

    // Called with the size and the first bytes of a line that passed maxLineBytes; its bytes are
    // skipped up to its line feed. Runs in order with the control callbacks.
    void setOverlongLineCallback(std::function<void(std::size_t bytes, const std::string& head)> callback);

    void start();
    void finish();

    // One intake step; the readability handler calls it with each read.
    void intake(std::string_view bytes);

private:
    std::shared_ptr<FileHandle> handle_;
    std::mutex mutex_;
    std::string buffer_;
    bool discarding_ = false;  // inside an over-long line, until its line feed
    std::size_t discarded_ = 0;
    std::string discardedHead_;
    std::optional<std::string> sessionID_;
    std::optional<std::string> lastText_;
    std::optional<std::string> errorText_;
    bool sawResult_ = false;
    bool failed_ = false;
    bool finished_ = false;
    std::function<void(const std::string&)> sessionIDCallback_;
    std::function<void(const Result&)> finishedCallback_;
    std::function<void(const std::string&, const std::optional<std::string>&)> controlCallback_;
    std::function<void()> resultCallback_;
    std::function<void(std::size_t, const std::string&)> overlongLineCallback_;
};

}  // namespace wendro
