#include "WendroConnectorKit/Transport/JSONRPCPeer.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroConnectorKit/Transport/TransportLog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

namespace {

void logError(std::string_view message) { transportlog::write(LogArea::jsonrpc, transportlog::Level::error, message); }

// Messages are written member by member in sorted key order, which is what a sorting writer gives.
std::string requestText(std::int64_t id, std::string_view method, const JSONValue& params) {
    std::string out = "{\"id\":";
    out += std::to_string(id);
    out += ",\"jsonrpc\":\"2.0\",\"method\":";
    ProtocolJSON::writeString(out, method);
    out += ",\"params\":";
    params.serialize(out);
    out += '}';
    return out;
}

std::string notificationText(std::string_view method, const JSONValue& params) {
    std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
    ProtocolJSON::writeString(out, method);
    out += ",\"params\":";
    params.serialize(out);
    out += '}';
    return out;
}

std::string successText(const JSONValue& id, const JSONValue& result) {
    std::string out = "{\"id\":";
    id.serialize(out);
    out += ",\"jsonrpc\":\"2.0\",\"result\":";
    result.serialize(out);
    out += '}';
    return out;
}

std::string errorText(const JSONValue& id, const JSONRPCError& error) {
    std::string out = "{\"error\":";
    error.toJSON().serialize(out);
    out += ",\"id\":";
    id.serialize(out);
    out += ",\"jsonrpc\":\"2.0\"}";
    return out;
}

std::string describe(JSONRPCPeerError::Kind kind, const std::string& payload) {
    switch (kind) {
    case JSONRPCPeerError::Kind::timeout: return "等 " + payload + " 的回应超时";
    case JSONRPCPeerError::Kind::closed: return payload;
    case JSONRPCPeerError::Kind::unencodable: return payload + " 的参数无法编码成 JSON";
    }
    return payload;
}

}  // namespace

JSONValue JSONRPCError::toJSON() const {
    JSONValue::Object o;
    o.emplace("code", JSONValue(code));
    o.emplace("message", JSONValue(message));
    if (data) o.emplace("data", *data);
    return JSONValue(std::move(o));
}

JSONRPCError JSONRPCError::fromJSON(const JSONValue& value) {
    JSONRPCError error(internalError, "未知错误");
    const auto* object = value.objectValue();
    if (!object || object->empty()) return error;
    if (const auto* code = value["code"]; code && code->intValue()) error.code = *code->intValue();
    if (const auto* message = value["message"]; message && message->stringValue()) error.message = *message->stringValue();
    if (const auto* data = value["data"]) error.data = *data;
    return error;
}

JSONRPCPeerError::JSONRPCPeerError(Kind kindValue, std::string payloadValue)
    : kind(kindValue), payload(std::move(payloadValue)), description(describe(kindValue, this->payload)) {}

std::shared_ptr<JSONRPCPeer> JSONRPCPeer::create(asio::any_io_executor executor, Send send) {
    return std::make_shared<JSONRPCPeer>(std::move(executor), std::move(send));
}

JSONRPCPeer::JSONRPCPeer(asio::any_io_executor executor, Send send) : executor_(std::move(executor)), send_(std::move(send)) {}

bool JSONRPCPeer::isClosed() const {
    std::lock_guard lock(mutex_);
    return closedReason_.has_value();
}

void JSONRPCPeer::setHandlers(RequestHandler requestHandler, NotificationHandler notificationHandler) {
    std::lock_guard lock(mutex_);
    requestHandler_ = std::move(requestHandler);
    notificationHandler_ = std::move(notificationHandler);
}

void JSONRPCPeer::setResponseObserver(ResponseObserver observer) {
    std::lock_guard lock(mutex_);
    responseObserver_ = std::move(observer);
}

asio::awaitable<JSONValue> JSONRPCPeer::request(std::string method, JSONValue params, std::optional<double> timeoutSeconds) {
    std::shared_ptr<OneShotContinuation<JSONValue>> box;
    std::int64_t id;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        if (closedReason_) throw JSONRPCPeerError::closed(*closedReason_);
        id = nextId_;
        try {
            text = requestText(id, method, params);
        } catch (const JSONValueEncodingError&) {
            throw JSONRPCPeerError::unencodable(method);
        }
        ++nextId_;
        box = pending_.open(id, method).box;
    }
    send_(std::move(text));

    std::exception_ptr failure;
    JSONValue result;
    try {
        if (timeoutSeconds) {
            auto expire = [box, method = std::string(method)] { box->resumeThrowing(JSONRPCPeerError::timeout(method)); };
            result = co_await valueWithin(box, secondsAsDuration(*timeoutSeconds), std::move(expire));
        } else {
            result = co_await box->value();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        pending_.forget(id);
    }
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

void JSONRPCPeer::notify(std::string_view method, const JSONValue& params) {
    if (isClosed()) return;
    std::string text;
    try {
        text = notificationText(method, params);
    } catch (const JSONValueEncodingError&) {
        logError("jsonrpc: notification unencodable, dropped");
        return;
    }
    send_(std::move(text));
}

asio::awaitable<void> JSONRPCPeer::receive(std::string_view bytes) {
    std::vector<std::string> lines;
    const auto fed = lines_.feed(bytes, [&](std::string_view line) { lines.emplace_back(line); });
    for (const auto& line : lines) co_await handleLine(line);
    if (fed.dropped) logError("jsonrpc line over limit, dropped " + std::to_string(fed.dropped) + " bytes");
}

asio::awaitable<void> JSONRPCPeer::handleLine(std::string_view line) {
    if (isClosed()) co_return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(' ') == std::string_view::npos) co_return;
    auto message = JSONValue::tryParse(line);
    if (!message) {
        // Often the peer's own diagnostic on the wrong stream (an agent's error report): its words
        // are the only account of what went wrong there, and private like all outside text.
        transportlog::write(LogArea::jsonrpc, transportlog::Level::error,
                            LogMessage("jsonrpc: undecodable line (", logPublic(line.size()), " bytes): ", logPrivate(line)));
        co_return;
    }
    const JSONValue* methodValue = (*message)["method"];
    const std::string* method = methodValue ? methodValue->stringValue() : nullptr;
    const JSONValue* id = (*message)["id"];
    JSONValue params = (*message)["params"] ? *(*message)["params"] : JSONValue(JSONValue::Object{});

    if (method && id) {
        RequestHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = requestHandler_;
        }
        handlers_.spawn(executor_, runRequest(weak_from_this(), std::move(handler), *method, std::move(params), *id));
    } else if (method) {
        NotificationHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = notificationHandler_;
        }
        if (handler) co_await handler(*method, std::move(params));
    } else if (id) {
        handleResponse(*message, *id);
    } else {
        logError("jsonrpc: message with neither method nor id, dropped");
    }
}

asio::awaitable<void> JSONRPCPeer::runRequest(std::weak_ptr<JSONRPCPeer> weakPeer, RequestHandler handler, std::string method,
                                              JSONValue params, JSONValue id) {
    std::optional<Outcome> outcome;
    if (!handler) {
        outcome.emplace(JSONRPCError(JSONRPCError::methodNotFound, "不支持 " + method));
    } else {
        try {
            outcome.emplace(co_await handler(method, std::move(params)));
        } catch (const JSONRPCError& error) {
            outcome.emplace(error);
        } catch (const std::exception& error) {
            outcome.emplace(JSONRPCError(JSONRPCError::internalError, error.what()));
        } catch (...) {
            outcome.emplace(JSONRPCError(JSONRPCError::internalError, "未知错误"));
        }
    }
    if (auto peer = weakPeer.lock()) peer->sendResponse(id, method, *outcome);
}

void JSONRPCPeer::handleResponse(const JSONValue& message, const JSONValue& idValue) {
    auto id = idValue.intValue();
    if (!id) {
        logError("jsonrpc: response with non-integer id, dropped");
        return;
    }
    std::shared_ptr<OneShotContinuation<JSONValue>> box;
    {
        std::lock_guard lock(mutex_);
        box = pending_.boxOf(*id);
    }
    if (!box) {
        logError("jsonrpc: response for unknown or already-settled id, dropped");
        return;
    }
    const JSONValue* error = message["error"];
    if (error && !error->isNull()) {
        box->resumeThrowing(JSONRPCError::fromJSON(*error));
    } else {
        const JSONValue* result = message["result"];
        box->resumeReturning(result ? *result : JSONValue());
    }
}

void JSONRPCPeer::sendResponse(const JSONValue& id, const std::string& method, const Outcome& outcome) {
    ResponseObserver observer;
    {
        std::lock_guard lock(mutex_);
        if (closedReason_) return;
        observer = responseObserver_;
    }
    std::string text;
    const JSONValue* observed = nullptr;
    try {
        if (const auto* result = std::get_if<JSONValue>(&outcome)) {
            text = successText(id, *result);
            observed = result;
        } else {
            text = errorText(id, std::get<JSONRPCError>(outcome));
        }
    } catch (const JSONValueEncodingError&) {
        logError("jsonrpc: response unencodable, falling back to internalError");
        observed = nullptr;
        text = errorText(id, JSONRPCError(JSONRPCError::internalError, "结果无法编码为 JSON"));
    }
    send_(std::move(text));
    if (observer) observer(method, observed);
}

void JSONRPCPeer::close(std::string reason) {
    RequestCorrelator<std::int64_t, JSONValue> waiting;
    {
        std::lock_guard lock(mutex_);
        if (closedReason_) return;
        closedReason_ = reason;
        std::swap(waiting, pending_);
    }
    waiting.rejectAll(JSONRPCPeerError::closed(reason));
}

asio::awaitable<void> JSONRPCPeer::shutdown(std::string reason) {
    close(std::move(reason));
    co_await handlers_.allEnded();
}

}  // namespace wendro
