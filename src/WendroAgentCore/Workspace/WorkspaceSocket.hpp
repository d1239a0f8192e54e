#pragma once

// The computer's end of a WebSocket the phone opened through the workspace tunnel, and what
// serves one. Messages from the computer are always binary; the computer closes a socket at
// most once, and never after the phone's side closed it.

#include "WendroProtocol/Sealing/Crypto.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace wendro {

namespace asio = boost::asio;

class WorkspaceSocketHandler {
public:
    virtual ~WorkspaceSocketHandler() = default;
    // None of these may block; a handler queues its work for itself.
    virtual void opened() = 0;
    virtual void received(Bytes data, bool text) = 0;
    // The phone's side closed the socket or the tunnel went away: nothing may be sent any more.
    virtual void closed() = 0;
};

class WorkspaceSocket {
public:
    // The tunnel's frames for this socket: one binary message; a close (an empty reason goes
    // as none). Each answers whether the frame went out.
    struct Frames {
        std::function<asio::awaitable<bool>(Bytes message)> message;
        std::function<asio::awaitable<bool>(int code, std::optional<std::string> reason)> close;
    };

    WorkspaceSocket(std::int64_t id, Frames frames, std::function<void()> onClose = {})
        : id_(id), frames_(std::move(frames)), onClose_(std::move(onClose)) {}

    std::int64_t id() const { return id_; }
    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Marks the socket closed without a frame (the phone's side is gone); true when it was open.
    bool markClosed() {
        std::lock_guard lock(mutex_);
        const bool wasOpen = !closed_;
        closed_ = true;
        return wasOpen;
    }
    asio::awaitable<bool> send(Bytes message) {
        if (isClosed()) co_return false;
        co_return co_await frames_.message(std::move(message));
    }
    asio::awaitable<void> close(int code, std::string reason) {
        if (!markClosed()) co_return;
        if (onClose_) onClose_();
        std::optional<std::string> sent;
        if (!reason.empty()) sent = std::move(reason);
        co_await frames_.close(code, std::move(sent));
    }

private:
    const std::int64_t id_;
    const Frames frames_;
    const std::function<void()> onClose_;
    mutable std::mutex mutex_;
    bool closed_ = false;
};

}  // namespace wendro
