#include "WendroAgentCore/Terminals/TerminalAttachment.hpp"

#include "WendroProtocol/TerminalRecords.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <stdexcept>

namespace wendro {

namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

TerminalAttachment::TerminalAttachment(Parts parts) : listenerId_(RandomID::uuid()), parts_(std::move(parts)) {
    if (!parts_.clock) throw std::invalid_argument("a terminal attachment needs a clock");
}

void TerminalAttachment::start(const std::shared_ptr<TerminalAttachment>& attachment, const asio::any_io_executor& executor,
                               TerminalCipher cipher) {
    // The task holds the attachment until its loop ends.
    auto loop = [](std::shared_ptr<TerminalAttachment> self, TerminalCipher c) -> asio::awaitable<void> {
        co_await self->run(std::move(c));
    };
    // Owned by nobody on purpose: the socket's close ends the inbox, and with it the loop.
    asio::co_spawn(executor, loop(attachment, std::move(cipher)), asio::detached);
}

void TerminalAttachment::opened() { inbox_.send(Start{}); }

void TerminalAttachment::received(Bytes data, bool text) { inbox_.send(Incoming{std::move(data), text}); }

void TerminalAttachment::closed() {
    parts_.socket->markClosed();
    inbox_.send(ClosedByRelay{});
}

void TerminalAttachment::deliver(const TerminalEvent& event) {
    if (event.kind == TerminalEvent::Kind::exit) {
        inbox_.send(event);
        return;
    }
    bool overflowedNow = false;
    {
        std::lock_guard lock(mutex_);
        if (overflowed_) return;
        queuedBytes_ += static_cast<std::int64_t>(event.bytes.size());
        overflowedNow = overflowed_ = queuedBytes_ > parts_.maxQueuedBytes;
    }
    if (overflowedNow) inbox_.send(Overflow{});
    else inbox_.send(event);
}

void TerminalAttachment::ended() { inbox_.send(Ended{}); }

void TerminalAttachment::displaced() { inbox_.send(Displaced{}); }

asio::awaitable<void> TerminalAttachment::run(TerminalCipher cipher) {
    while (auto item = co_await inbox_.receive()) {
        if (!co_await handle(cipher, std::move(*item))) break;
    }
    inbox_.close();
    session_.reset();
}

asio::awaitable<bool> TerminalAttachment::handle(TerminalCipher& cipher, Work item) {
    bool overflow = false;
    {
        std::lock_guard lock(mutex_);
        overflow = overflowed_;
    }
    if (overflow) {
        co_await closeWith(TerminalCloseCode::slowConsumer, "slow consumer");
        co_return false;
    }
    if (std::holds_alternative<ClosedByRelay>(item)) {
        if (session_) co_await session_->detach(listenerId_);
        inbox_.close();
        co_return false;
    }
    if (parts_.sealing->generation() != parts_.generation) {
        co_await closeWith(TerminalCloseCode::policyViolation, TerminalCloseCode::rekeyed);
        co_return false;
    }
    if (std::holds_alternative<Start>(item)) co_return co_await bind(cipher);
    if (auto* incoming = std::get_if<Incoming>(&item)) co_return co_await receiveFrame(cipher, *incoming);
    if (auto* event = std::get_if<TerminalEvent>(&item)) co_return co_await forwardOutput(cipher, *event);
    if (std::holds_alternative<Ended>(item)) {
        co_await closeWith(TerminalCloseCode::noSuchSession, "closed");
        co_return false;
    }
    if (std::holds_alternative<Displaced>(item)) {
        co_await closeWith(TerminalCloseCode::tooManyConnections, "too many connections");
        co_return false;
    }
    if (std::holds_alternative<Overflow>(item)) {
        co_await closeWith(TerminalCloseCode::slowConsumer, "slow consumer");
        co_return false;
    }
    co_return true;
}

asio::awaitable<bool> TerminalAttachment::send(TerminalCipher& cipher, const TerminalMessage& message) {
    Bytes frame;
    try {
        frame = cipher.seal(message);
    } catch (...) {
        co_return false;
    }
    co_return co_await parts_.socket->send(std::move(frame));
}

asio::awaitable<void> TerminalAttachment::closeWith(int code, std::string_view reason) {
    if (session_) co_await session_->detach(listenerId_);
    co_await parts_.socket->close(code, std::string(reason));
    inbox_.close();
}

asio::awaitable<bool> TerminalAttachment::bind(TerminalCipher& cipher) {
    std::optional<Bytes> hello;
    try {
        hello = cipher.hello();
    } catch (...) {
        hello.reset();
    }
    if (!hello || !co_await parts_.socket->send(std::move(*hello))) {
        co_await closeWith(TerminalCloseCode::internalError, TerminalCloseCode::handshake);
        co_return false;
    }
    auto session = co_await parts_.terminals->session(parts_.sessionId);
    if (!session) {
        co_await closeWith(TerminalCloseCode::noSuchSession, "no such session");
        co_return false;
    }
    auto attached = co_await session->attach(shared_from_this());
    if (!attached) {
        co_await closeWith(TerminalCloseCode::tooManyConnections, "too many connections");
        co_return false;
    }
    session_ = session;
    bool sent = true;
    const std::string& replay = attached->replay;
    for (std::size_t at = 0; sent && at < replay.size(); at += TerminalLimits::outputChunkBytes)
        sent = co_await send(
            cipher, TerminalMessage::output(bytesOf(std::string_view(replay).substr(at, TerminalLimits::outputChunkBytes))));
    if (sent) sent = co_await send(cipher, TerminalMessage::replayEnd());
    if (sent) sent = co_await send(cipher, TerminalMessage::lock(parts_.arm->isArmed()));
    if (!sent) {
        co_await closeWith(TerminalCloseCode::internalError, "send");
        co_return false;
    }
    if (attached->exitCode) {
        co_await send(cipher, TerminalMessage::exit(*attached->exitCode));
        co_await closeWith(TerminalCloseCode::normal, TerminalCloseCode::exited);
        co_return false;
    }
    bound_ = true;
    co_return true;
}

asio::awaitable<bool> TerminalAttachment::receiveFrame(TerminalCipher& cipher, const Incoming& incoming) {
    if (incoming.text) {
        co_await closeWith(TerminalCloseCode::unsupportedData, TerminalCloseCode::binaryOnly);
        co_return false;
    }
    std::optional<TerminalMessage> message;
    try {
        message = cipher.open(incoming.data);
    } catch (...) {
        message.reset();
    }
    if (!message) {
        co_await closeWith(TerminalCloseCode::policyViolation, TerminalCloseCode::rejected);
        co_return false;
    }
    if (bound_ && !verified_) co_await session_->markVerified(listenerId_);
    verified_ = true;
    if (auto* input = std::get_if<TerminalMessage::Input>(&message->value)) co_return co_await forwardInput(cipher, *input);
    if (auto* resize = std::get_if<TerminalMessage::Resize>(&message->value)) {
        if (bound_) co_await session_->resize(resize->cols, resize->rows);
    }
    co_return true;
}

asio::awaitable<bool> TerminalAttachment::forwardInput(TerminalCipher& cipher, const TerminalMessage::Input& input) {
    if (parts_.arm->permitUse()) {
        if (bound_ && !co_await session_->write(std::string(input.bytes.begin(), input.bytes.end()))) {
            co_await closeWith(TerminalCloseCode::slowConsumer, "input backlog");
            co_return false;
        }
        co_return true;
    }
    // A locked workspace answers typing with its lock state, at most once a second.
    Clock& clock = *parts_.clock;
    if (!lastLockNotice_ || clock.steadyNow() - *lastLockNotice_ >= std::chrono::seconds(1)) {
        if (!co_await send(cipher, TerminalMessage::lock(false))) {
            co_await closeWith(TerminalCloseCode::internalError, "send");
            co_return false;
        }
        lastLockNotice_ = clock.steadyNow();
    }
    co_return true;
}

asio::awaitable<bool> TerminalAttachment::forwardOutput(TerminalCipher& cipher, const TerminalEvent& event) {
    if (event.kind == TerminalEvent::Kind::exit) {
        co_await send(cipher, TerminalMessage::exit(event.code));
        co_await closeWith(TerminalCloseCode::normal, TerminalCloseCode::exited);
        co_return false;
    }
    {
        std::lock_guard lock(mutex_);
        queuedBytes_ -= static_cast<std::int64_t>(event.bytes.size());
    }
    if (!co_await send(cipher, TerminalMessage::output(bytesOf(event.bytes)))) {
        co_await closeWith(TerminalCloseCode::internalError, "send");
        co_return false;
    }
    co_return true;
}

}  // namespace wendro
