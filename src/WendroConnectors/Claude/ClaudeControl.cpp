#include "WendroConnectors/Claude/ClaudeControl.hpp"

#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace wendro {

namespace asio = boost::asio;

std::optional<ClaudeControlRequest> ClaudeControlRequest::parse(std::string_view raw) {
    auto line = JSONValue::tryParse(utf8Replacing(raw));
    if (!line || !line->objectValue()) return std::nullopt;
    const JSONValue* id = (*line)["request_id"];
    const JSONValue* type = (*line)["type"];
    if (!id || !id->stringValue() || id->stringValue()->empty() || !type || !type->stringValue()) return std::nullopt;
    const std::string& requestID = *id->stringValue();
    if (*type->stringValue() == "control_cancel_request") return ClaudeControlRequest{Cancel{requestID}};
    if (*type->stringValue() != "control_request") return std::nullopt;
    static const JSONValue empty{JSONValue::Object{}};
    const JSONValue* request = (*line)["request"];
    if (!request || !request->objectValue()) request = &empty;
    const JSONValue* subtypeValue = (*request)["subtype"];
    const std::string subtype = subtypeValue && subtypeValue->stringValue() ? *subtypeValue->stringValue() : "";
    if (subtype != "can_use_tool") return ClaudeControlRequest{Unsupported{requestID, subtype}};
    const JSONValue* name = (*request)["tool_name"];
    if (!name || !name->stringValue() || name->stringValue()->empty())
        return ClaudeControlRequest{Unsupported{requestID, "can_use_tool"}};
    CanUseTool use;
    use.requestID = requestID;
    use.toolName = *name->stringValue();
    const JSONValue* input = (*request)["input"];
    try {
        use.input = input && input->objectValue() ? input->serialized() : "{}";
    } catch (const JSONValueEncodingError&) {
        use.input = "{}";
    }
    if (const JSONValue* toolUse = (*request)["tool_use_id"];
        toolUse && toolUse->stringValue() && !toolUse->stringValue()->empty())
        use.toolUseID = *toolUse->stringValue();
    return ClaudeControlRequest{std::move(use)};
}

namespace {

std::string line(const JSONValue& value) {
    try {
        return value.serialized() + "\n";
    } catch (const JSONValueEncodingError&) {
        return "\n";
    }
}

}  // namespace

std::string ClaudeControlOutput::permissionResponse(const std::string& requestID, const ClaudePermissionDecision& decision,
                                                    const std::string& requestInput) {
    JSONValue answer;
    if (decision.behavior == ClaudePermissionDecision::Behavior::deny) {
        answer = JSONValue::object({{"behavior", "deny"}, {"message", decision.message}});
    } else {
        // claude replaces the tool input with updatedInput, so an allow always carries a whole one.
        auto input = JSONValue::tryParse(decision.updatedInput.value_or(requestInput));
        if (!input || !input->objectValue()) input = JSONValue(JSONValue::Object{});
        answer = JSONValue::object({{"behavior", "allow"}, {"updatedInput", *input}});
    }
    return line(JSONValue::object(
        {{"type", "control_response"},
         {"response", JSONValue::object({{"subtype", "success"}, {"request_id", requestID}, {"response", answer}})}}));
}

std::string ClaudeControlOutput::errorResponse(const std::string& requestID, const std::string& message) {
    return line(JSONValue::object(
        {{"type", "control_response"},
         {"response", JSONValue::object({{"subtype", "error"}, {"request_id", requestID}, {"error", message}})}}));
}

std::string ClaudeControlOutput::renameRequest(const std::string& requestID, const std::string& name) {
    return line(JSONValue::object(
        {{"type", "control_request"},
         {"request_id", requestID},
         {"request", JSONValue::object({{"subtype", "rename_session"}, {"title", name}, {"source", "host"}})}}));
}

// Owns the pipe; lives on its strand while writes are pending.
struct ClaudeControlChannel::Writer : std::enable_shared_from_this<Writer> {
    Writer(const asio::any_io_executor& executor, int fd) : strand(asio::make_strand(executor)), pipe(strand, fd) {}

    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor pipe;
    std::deque<std::string> pending;
    bool writing = false;
    bool closeWhenDrained = false;

    void enqueue(std::string bytes) {
        if (!pipe.is_open()) return;
        pending.push_back(std::move(bytes));
        writeNext();
    }
    void requestClose() {
        closeWhenDrained = true;
        if (!writing) closeNow();
    }
    void writeNext() {
        if (writing) return;
        if (pending.empty()) {
            if (closeWhenDrained) closeNow();
            return;
        }
        writing = true;
        asio::async_write(pipe, asio::buffer(pending.front()),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              self->writing = false;
                              if (ec) {
                                  // claude is gone: what is left can never be read.
                                  self->pending.clear();
                                  self->closeNow();
                                  return;
                              }
                              self->pending.pop_front();
                              self->writeNext();
                          });
    }
    void closeNow() {
        boost::system::error_code ignored;
        pipe.close(ignored);
    }
};

std::shared_ptr<ClaudeControlChannel> ClaudeControlChannel::create(const asio::any_io_executor& executor, UniqueFd writeEnd) {
    std::shared_ptr<ClaudeControlChannel> channel(new ClaudeControlChannel());
    channel->writer_ = std::make_shared<Writer>(executor, writeEnd.release());
    return channel;
}

ClaudeControlChannel::~ClaudeControlChannel() { close(); }

void ClaudeControlChannel::send(std::string bytes) {
    std::lock_guard guard(lock_);
    if (closed_) return;
    // Queued while the lock is held, so nothing can be queued after the close.
    asio::post(writer_->strand, [writer = writer_, bytes = std::move(bytes)]() mutable { writer->enqueue(std::move(bytes)); });
}

void ClaudeControlChannel::close() {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    asio::post(writer_->strand, [writer = writer_] { writer->requestClose(); });
}

bool ClaudeControlChannel::isClosed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

}  // namespace wendro
