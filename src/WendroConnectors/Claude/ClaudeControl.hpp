#pragma once

// The control channel of a phone turn: the control requests claude writes on its standard
// output, the responses written back on its standard input, and the writer of that input.

#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectors/Claude/ClaudeHookEvent.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wendro {

struct ClaudeControlRequest {
    struct CanUseTool {
        std::string requestID;
        std::string toolName;
        std::string input;  // the tool input object, compact with sorted keys
        std::optional<std::string> toolUseID;
        bool operator==(const CanUseTool&) const = default;
    };
    struct Cancel {
        std::string requestID;
        bool operator==(const Cancel&) const = default;
    };
    struct Unsupported {
        std::string requestID;
        std::string subtype;
        bool operator==(const Unsupported&) const = default;
    };
    std::variant<CanUseTool, Cancel, Unsupported> value;
    bool operator==(const ClaudeControlRequest&) const = default;

    // None for a line that is not a control request with a request id.
    static std::optional<ClaudeControlRequest> parse(std::string_view line);
};

namespace ClaudeControlOutput {
// One line each, line feed included.
std::string permissionResponse(const std::string& requestID, const ClaudePermissionDecision& decision,
                               const std::string& requestInput);
std::string errorResponse(const std::string& requestID, const std::string& message);
// Names the session in claude's own records; read from the input, the name never shows on the
// command line that every local user can read.
std::string renameRequest(const std::string& requestID, const std::string& name);
}  // namespace ClaudeControlOutput

// The writer of one claude process's standard input. Writes never block the caller: they are
// queued and written in order on the channel's own strand; close() closes the pipe after
// everything sent before it. Safe to use from any thread.
class ClaudeControlChannel : public std::enable_shared_from_this<ClaudeControlChannel> {
public:
    static std::shared_ptr<ClaudeControlChannel> create(const boost::asio::any_io_executor& executor, UniqueFd writeEnd);
    ~ClaudeControlChannel();

    // Dropped once the channel is closed; a write error (claude gone) is ignored.
    void send(std::string line);
    // Idempotent.
    void close();
    bool isClosed() const;

    struct Writer;

private:
    ClaudeControlChannel() = default;
    mutable std::mutex lock_;
    bool closed_ = false;
    std::shared_ptr<Writer> writer_;
};

}  // namespace wendro
