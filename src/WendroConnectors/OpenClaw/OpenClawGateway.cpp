#include "WendroConnectors/OpenClaw/OpenClawGateway.hpp"

#include "WendroProtocol/URL.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cmath>

namespace wendro {

namespace {

using Kind = OpenClawGatewayError::Kind;

const PlatformLogger& openClawLog() { return logger("openclaw"); }

OpenClawGatewayError disconnectedError() { return {Kind::closed, std::nullopt, "OpenClaw Gateway 连接已断开"}; }
OpenClawGatewayError closedError() { return {Kind::closed, std::nullopt, "OpenClaw Gateway 连接已关闭"}; }
OpenClawGatewayError notConnectedError() { return {Kind::notConnected, std::nullopt, "OpenClaw Gateway 没有连上"}; }

Clock::Duration seconds(double value) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(value));
}

std::string describeTimeout(double timeout) { return std::to_string(std::llround(timeout)); }

}  // namespace

// --- the protocol ---------------------------------------------------------------------------

namespace OpenClawProtocol {

std::string_view platform() {
#if defined(__APPLE__)
    return "macos";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

Incoming decode(std::string_view text) {
    auto value = JSONValue::tryParse(text);
    const JSONValue* type = value ? (*value)["type"] : nullptr;
    if (!type || !type->stringValue()) return Undecodable{};
    if (*type->stringValue() == "res") {
        const JSONValue* idValue = (*value)["id"];
        std::string id;
        if (idValue && idValue->stringValue()) id = *idValue->stringValue();
        else if (idValue && idValue->kind() == JSONValue::Kind::integer) id = std::to_string(*idValue->intValue());
        else return Ignored{};
        const JSONValue* ok = (*value)["ok"];
        if (ok && ok->boolValue() == true) {
            const JSONValue* payload = (*value)["payload"];
            return Response{std::move(id), payload ? *payload : JSONValue()};
        }
        std::optional<std::string> code;
        std::string message(unknownError);
        if (const JSONValue* error = (*value)["error"]; error && error->objectValue()) {
            if (const JSONValue* c = (*error)["code"]; c && c->stringValue()) code = *c->stringValue();
            if (const JSONValue* m = (*error)["message"]; m && m->stringValue()) message = *m->stringValue();
        }
        return Response{std::move(id), OpenClawGatewayError(Kind::requestFailed, std::move(code), std::move(message))};
    }
    if (*type->stringValue() == "event") {
        const JSONValue* name = (*value)["event"];
        if (!name || !name->stringValue()) return Ignored{};
        const JSONValue* payload = (*value)["payload"];
        return Event{*name->stringValue(), payload ? std::optional<JSONValue>(*payload) : std::nullopt};
    }
    return Ignored{};
}

std::string requestFrame(const std::string& id, const std::string& method, const std::optional<JSONValue>& params) {
    JSONValue::Object frame{{"type", "req"}, {"id", id}, {"method", method}};
    if (params) frame.emplace("params", *params);
    return JSONValue(std::move(frame)).serialized();
}

JSONValue connectParams(const std::string& clientVersion, const std::optional<std::string>& token,
                        const std::optional<std::string>& password, bool loopbackGateway) {
    JSONValue::Object params{
        {"minProtocol", version},
        {"maxProtocol", version},
        {"client", JSONValue::object({{"id", clientId},
                                      {"displayName", clientDisplayName},
                                      {"version", clientVersion.empty() ? std::string("0.0.0") : clientVersion},
                                      {"platform", platform()},
                                      {"mode", clientMode}})},
        {"role", role},
        {"scopes", JSONValue::array({"operator.read", "operator.write", "operator.approvals"})},
        {"caps", JSONValue::array({"tool-events", "exec-approvals"})},
        {"userAgent", "wendro/" + clientVersion},
    };
    JSONValue::Object auth;
    if (loopbackGateway) {
        if (token) auth.emplace("token", *token);
        if (password) auth.emplace("password", *password);
    }
    if (!auth.empty()) params.emplace("auth", std::move(auth));
    return JSONValue(std::move(params));
}

void checkHello(const JSONValue& hello) {
    if (const JSONValue* type = hello["type"]; type && type->stringValue() && *type->stringValue() != "hello-ok")
        throw OpenClawGatewayError(Kind::rejected, std::nullopt,
                                   "OpenClaw Gateway 拒绝了连接：握手应答不是 hello-ok（" + *type->stringValue() + "）");
    if (const JSONValue* protocol = hello["protocol"])
        if (auto number = protocol->intValue(); number && *number != version)
            throw OpenClawGatewayError(Kind::protocolMismatch, std::nullopt,
                                       "OpenClaw Gateway 的协议版本是 v" + std::to_string(*number) + "，Wendro 只支持 v" +
                                           std::to_string(version) + "，请升级两边中较旧的一方");
}

std::string hostAndPort(std::string_view url) {
    auto parsed = URL::parse(url);
    if (!parsed || !parsed->host) return std::string(url);
    std::string host = *parsed->host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    if (!parsed->port) return host;
    return host + ":" + std::to_string(*parsed->port);
}

bool isLoopbackURL(std::string_view url) {
    auto parsed = URL::parse(url);
    if (!parsed || !parsed->host) return false;
    const std::string host = UnicodeText::asciiLowercased(*parsed->host);
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 written as four decimal parts.
    int parts = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t dot = host.find('.', start);
        std::string_view part = std::string_view(host).substr(start,
                                                              dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

OpenClawGatewayError unreachable(std::string_view hostAndPort) {
    return {Kind::unreachable, std::nullopt, "连不上 OpenClaw Gateway（" + std::string(hostAndPort) + "）"};
}

}  // namespace OpenClawProtocol

// --- the client -----------------------------------------------------------------------------

OpenClawGateway::Configuration OpenClawGateway::Configuration::make(const OpenClawConfig& config, std::string clientVersion) {
    Configuration c;
    c.url = config.gatewayURL();
    c.token = config.token;
    c.password = config.password;
    c.clientVersion = std::move(clientVersion);
    return c;
}

std::shared_ptr<OpenClawGateway> OpenClawGateway::create(const asio::any_io_executor& executor,
                                                         std::shared_ptr<WebSocketTransport> transport,
                                                         Configuration configuration, Clock& clock) {
    return std::make_shared<OpenClawGateway>(executor, std::move(transport), std::move(configuration), clock);
}

OpenClawGateway::OpenClawGateway(const asio::any_io_executor& executor, std::shared_ptr<WebSocketTransport> transport,
                                 Configuration configuration, Clock& clock)
    : Actor(executor), transport_(std::move(transport)), configuration_(std::move(configuration)), clock_(&clock),
      challenge_(OneShotContinuation<std::optional<JSONValue>>::create()) {}

OpenClawGateway::~OpenClawGateway() {
    if (connection_) connection_->close();
}

JSONValue OpenClawGateway::connectParams() const {
    return OpenClawProtocol::connectParams(configuration_.clientVersion, configuration_.token, configuration_.password,
                                           OpenClawProtocol::isLoopbackURL(configuration_.url));
}

asio::awaitable<JSONValue> OpenClawGateway::connect() { return onActor(connectHere()); }

asio::awaitable<std::optional<JSONValue>> OpenClawGateway::hello() {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<OpenClawGateway> gateway) -> asio::awaitable<std::optional<JSONValue>> {
        co_return gateway->hello_;
    };
    return onActor(body(self));
}

asio::awaitable<JSONValue> OpenClawGateway::request(std::string method, std::optional<JSONValue> params,
                                                    std::optional<double> timeout) {
    return onActor(requestHere(std::move(method), std::move(params), timeout));
}

asio::awaitable<std::optional<OpenClawGateway::Event>> OpenClawGateway::nextEvent() { return events_.receive(); }

asio::awaitable<void> OpenClawGateway::disconnect(std::string reason) { return onActor(endHere(std::move(reason))); }

OpenClawGateway::NetworkWait::~NetworkWait() {
    if (--waits_->count > 0) return;
    for (auto& waiter : std::exchange(waits_->ended, {})) waiter->resumeReturning();
}

asio::awaitable<void> OpenClawGateway::networkWaitsEnded() {
    if (networkWaits_->count == 0) co_return;
    auto waiter = OneShotContinuation<void>::create();
    networkWaits_->ended.push_back(waiter);
    co_await waiter->value();
}

asio::awaitable<void> OpenClawGateway::endHere(std::string reason) {
    co_await disconnectHere(std::move(reason));
    co_await networkWaitsEnded();
}

asio::awaitable<JSONValue> OpenClawGateway::connectHere() {
    if (state_ != State::idle)
        throw OpenClawGatewayError(Kind::notConnected, std::nullopt, "OpenClaw Gateway 连接已经用过，需要重新建立");
    state_ = State::handshaking;
    const std::string address = hostAndPort();

    std::shared_ptr<WebSocketConnection> connection;
    bool opened = false;
    try {
        NetworkWait away(networkWaits_);
        connection = co_await transport_->connect(configuration_.url, {});
        opened = true;
    } catch (...) {
    }
    if (!opened) {
        co_await endHere("连接失败");
        throw OpenClawProtocol::unreachable(address);
    }
    if (state_ != State::handshaking) {
        connection->close();
        co_await networkWaitsEnded();
        throw closedError();
    }
    connection_ = connection;
    asio::co_spawn(strand(), runReceiveLoop(shared_from_this(), connection), asio::detached);
    challengeTimer_ = std::make_shared<asio::cancellation_signal>();
    auto noChallenge = [box = challenge_] { box->resumeReturning(std::optional<JSONValue>()); };
    startDeadline(strand(), challengeTimer_, *clock_, seconds(configuration_.challengeTimeout), std::move(noChallenge));

    std::exception_ptr failure;
    JSONValue reply;
    try {
        co_await challenge_->value();
        reply = co_await send("connect", connectParams(), configuration_.connectTimeout);
        OpenClawProtocol::checkHello(reply);
        if (state_ != State::handshaking) throw closedError();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        hello_ = reply;
        state_ = State::connected;
        connected_ = true;
        startPing();
        stopTimer(challengeTimer_);
        co_return reply;
    }

    OpenClawGatewayError translated = OpenClawProtocol::unreachable(address);
    try {
        std::rethrow_exception(failure);
    } catch (const OpenClawGatewayError& error) {
        switch (error.kind) {
        case Kind::timedOut: translated = {Kind::timedOut, std::nullopt, "OpenClaw Gateway 握手超时（" + address + "）"}; break;
        case Kind::closed: break;
        case Kind::requestFailed:
            translated = {Kind::rejected, error.code, "OpenClaw Gateway 拒绝了连接：" + error.message};
            break;
        case Kind::rejected:
        case Kind::protocolMismatch: translated = error; break;
        default: break;
        }
    } catch (...) {
    }
    stopTimer(challengeTimer_);
    co_await endHere("连接已关闭");
    throw translated;
}

asio::awaitable<JSONValue> OpenClawGateway::requestHere(std::string method, std::optional<JSONValue> params,
                                                        std::optional<double> timeout) {
    if (state_ != State::connected) throw notConnectedError();
    co_return co_await send(std::move(method), std::move(params), timeout.value_or(configuration_.requestTimeout));
}

asio::awaitable<JSONValue> OpenClawGateway::send(std::string method, std::optional<JSONValue> params, double timeout) {
    if (!connection_) throw notConnectedError();
    const std::string id = "wendro-" + std::to_string(nextRequestNumber_++);
    const auto& waiter = inFlight_.open(id, method, true);
    auto box = waiter.box;
    auto timer = waiter.deadline;
    auto expire = [weak = weak_from_this(), id, method, box, timeout] {
        const bool first = box->resumeThrowing(OpenClawGatewayError(
            Kind::timedOut, std::nullopt, "OpenClaw Gateway 在 " + describeTimeout(timeout) + " 秒内没有回应 " + method));
        if (!first) return;
        if (auto self = weak.lock()) self->inFlight_.forget(id);
    };
    startDeadline(strand(), timer, *clock_, seconds(timeout), std::move(expire));

    auto connection = connection_;
    bool sent = false;
    try {
        NetworkWait away(networkWaits_);
        co_await connection->send(OpenClawProtocol::requestFrame(id, method, params));
        sent = true;
    } catch (...) {
    }
    if (!sent) inFlight_.reject(id, disconnectedError());

    std::exception_ptr failure;
    JSONValue reply;
    try {
        reply = co_await box->value();
    } catch (...) {
        failure = std::current_exception();
    }
    stopTimer(timer);
    if (failure) std::rethrow_exception(failure);
    co_return reply;
}

void OpenClawGateway::stopTimer(std::shared_ptr<asio::cancellation_signal>& signal) {
    if (auto taken = std::exchange(signal, nullptr)) taken->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> OpenClawGateway::runReceiveLoop(std::shared_ptr<OpenClawGateway> self,
                                                      std::shared_ptr<WebSocketConnection> connection) {
    std::string reason;
    for (;;) {
        if (self->state_ == State::closed) co_return;
        try {
            std::string text;
            {
                NetworkWait away(self->networkWaits_);
                text = co_await connection->receive();
            }
            self->handleFrame(text);
        } catch (const WebSocketClosed& closed) {
            reason = closed.reason.empty() ? "连接被关闭（" + std::to_string(closed.code) + "）"
                                           : "连接被关闭（" + std::to_string(closed.code) + "：" + closed.reason + "）";
            break;
        } catch (...) {
            reason = "连接中断";
            break;
        }
    }
    co_await self->disconnectHere(std::move(reason));
}

void OpenClawGateway::handleFrame(std::string_view text) {
    OpenClawProtocol::Incoming incoming = OpenClawProtocol::decode(text);
    if (std::holds_alternative<OpenClawProtocol::Undecodable>(incoming)) {
        openClawLog().debug("忽略无法解析的 Gateway 帧");
        return;
    }
    if (auto* response = std::get_if<OpenClawProtocol::Response>(&incoming)) {
        if (auto* payload = std::get_if<JSONValue>(&response->outcome)) inFlight_.resolve(response->id, std::move(*payload));
        else inFlight_.reject(response->id, std::get<OpenClawGatewayError>(response->outcome));
        return;
    }
    if (auto* event = std::get_if<OpenClawProtocol::Event>(&incoming)) {
        if (event->name == "connect.challenge") {
            challenge_->resumeReturning(std::optional<JSONValue>(event->payload.value_or(JSONValue())));
            return;
        }
        if (state_ == State::closed || eventsFinished_) return;
        events_.send(Event{Event::Kind::event, std::move(event->name), std::move(event->payload), {}});
    }
}

void OpenClawGateway::startPing() {
    stopTimer(pingTask_);
    if (!(configuration_.pingInterval > 0) || !connection_) return;
    pingTask_ = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand(), runPing(connection_, networkWaits_, configuration_.pingInterval, clock_, pingTask_),
                   asio::bind_cancellation_slot(pingTask_->slot(), asio::detached));
}

asio::awaitable<void> OpenClawGateway::runPing(std::shared_ptr<WebSocketConnection> connection,
                                               std::shared_ptr<NetworkWaits> waits, double interval, Clock* clock,
                                               std::shared_ptr<asio::cancellation_signal>) {
    for (;;) {
        try {
            co_await clock->sleepFor(seconds(interval));
        } catch (...) {
            co_return;
        }
        try {
            NetworkWait away(waits);
            co_await connection->ping();
        } catch (const boost::system::system_error& error) {
            if (error.code() == asio::error::operation_aborted) co_return;
        } catch (...) {
            // A dead socket shows in the receive loop.
        }
    }
}

asio::awaitable<void> OpenClawGateway::disconnectHere(std::string reason) {
    if (state_ == State::closed) co_return;
    state_ = State::closed;
    connected_ = false;
    stopTimer(pingTask_);
    if (auto connection = std::exchange(connection_, nullptr)) connection->close();
    challenge_->resumeThrowing(disconnectedError());
    inFlight_.rejectAll(disconnectedError());
    events_.send(Event{Event::Kind::disconnected, {}, {}, std::move(reason)});
    eventsFinished_ = true;
    events_.close();
    co_return;
}

}  // namespace wendro
