#include "WendroAgentCore/Terminals/TerminalAttachment.hpp"

#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroProtocol/TerminalRecords.hpp"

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
    const auto& socket = parts_.socket;
    std::shared_ptr<TerminalSession> found;  // looked up; bound once the handshake is through
    bool bound = false;
    bool verified = false;
    Clock& clock = *parts_.clock;
    std::optional<Clock::SteadyTime> lastLockNotice;

    auto send = [&](const TerminalMessage& message) -> asio::awaitable<bool> {
        Bytes frame;
        try {
            frame = cipher.seal(message);
        } catch (...) {
            co_return false;
        }
        co_return co_await socket->send(std::move(frame));
    };
    auto closeWith = [&](int code, std::string_view reason) -> asio::awaitable<void> {
        if (found) co_await found->detach(listenerId_);
        co_await socket->close(code, std::string(reason));
        inbox_.close();
    };

    while (auto item = co_await inbox_.receive()) {
        bool overflow = false;
        {
            std::lock_guard lock(mutex_);
            overflow = overflowed_;
        }
        if (overflow) {
            co_await closeWith(TerminalCloseCode::slowConsumer, "slow consumer");
            break;
        }
        if (std::holds_alternative<ClosedByRelay>(*item)) {
            if (found) co_await found->detach(listenerId_);
            inbox_.close();
            break;
        }
        if (parts_.sealing->generation() != parts_.generation) {
            co_await closeWith(TerminalCloseCode::policyViolation, TerminalCloseCode::rekeyed);
            break;
        }

        if (std::holds_alternative<Start>(*item)) {
            std::optional<Bytes> hello;
            try {
                hello = cipher.hello();
            } catch (...) {
                hello.reset();
            }
            if (!hello || !co_await socket->send(std::move(*hello))) {
                co_await closeWith(TerminalCloseCode::internalError, TerminalCloseCode::handshake);
                break;
            }
            auto session = co_await parts_.terminals->session(parts_.sessionId);
            if (!session) {
                co_await closeWith(TerminalCloseCode::noSuchSession, "no such session");
                break;
            }
            auto attached = co_await session->attach(shared_from_this());
            if (!attached) {
                co_await closeWith(TerminalCloseCode::tooManyConnections, "too many connections");
                break;
            }
            found = session;
            bool sent = true;
            const std::string& replay = attached->replay;
            for (std::size_t at = 0; sent && at < replay.size(); at += TerminalLimits::outputChunkBytes)
                sent = co_await send(
                    TerminalMessage::output(bytesOf(std::string_view(replay).substr(at, TerminalLimits::outputChunkBytes))));
            if (sent) sent = co_await send(TerminalMessage::replayEnd());
            if (sent) sent = co_await send(TerminalMessage::lock(parts_.arm->isArmed()));
            if (!sent) {
                co_await closeWith(TerminalCloseCode::internalError, "send");
                break;
            }
            if (attached->exitCode) {
                co_await send(TerminalMessage::exit(*attached->exitCode));
                co_await closeWith(TerminalCloseCode::normal, TerminalCloseCode::exited);
                break;
            }
            bound = true;
            continue;
        }
        if (auto* incoming = std::get_if<Incoming>(&*item)) {
            if (incoming->text) {
                co_await closeWith(TerminalCloseCode::unsupportedData, TerminalCloseCode::binaryOnly);
                break;
            }
            std::optional<TerminalMessage> message;
            try {
                message = cipher.open(incoming->data);
            } catch (...) {
                message.reset();
            }
            if (!message) {
                co_await closeWith(TerminalCloseCode::policyViolation, TerminalCloseCode::rejected);
                break;
            }
            if (bound && !verified) co_await found->markVerified(listenerId_);
            verified = true;
            if (auto* input = std::get_if<TerminalMessage::Input>(&message->value)) {
                if (parts_.arm->permitUse()) {
                    if (bound && !co_await found->write(std::string(input->bytes.begin(), input->bytes.end()))) {
                        co_await closeWith(TerminalCloseCode::slowConsumer, "input backlog");
                        break;
                    }
                } else if (!lastLockNotice || clock.steadyNow() - *lastLockNotice >= std::chrono::seconds(1)) {
                    if (!co_await send(TerminalMessage::lock(false))) {
                        co_await closeWith(TerminalCloseCode::internalError, "send");
                        break;
                    }
                    lastLockNotice = clock.steadyNow();
                }
            } else if (auto* resize = std::get_if<TerminalMessage::Resize>(&message->value)) {
                if (bound) co_await found->resize(resize->cols, resize->rows);
            }
            continue;
        }
        if (auto* event = std::get_if<TerminalEvent>(&*item)) {
            if (event->kind == TerminalEvent::Kind::exit) {
                co_await send(TerminalMessage::exit(event->code));
                co_await closeWith(TerminalCloseCode::normal, TerminalCloseCode::exited);
                break;
            }
            {
                std::lock_guard lock(mutex_);
                queuedBytes_ -= static_cast<std::int64_t>(event->bytes.size());
            }
            if (!co_await send(TerminalMessage::output(bytesOf(event->bytes)))) {
                co_await closeWith(TerminalCloseCode::internalError, "send");
                break;
            }
            continue;
        }
        if (std::holds_alternative<Ended>(*item)) {
            co_await closeWith(TerminalCloseCode::noSuchSession, "closed");
            break;
        }
        if (std::holds_alternative<Displaced>(*item)) {
            co_await closeWith(TerminalCloseCode::tooManyConnections, "too many connections");
            break;
        }
        if (std::holds_alternative<Overflow>(*item)) {
            co_await closeWith(TerminalCloseCode::slowConsumer, "slow consumer");
            break;
        }
    }
    inbox_.close();
}

}  // namespace wendro
