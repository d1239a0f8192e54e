#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace wendro {

// One piece of a peer's input. An empty `data` means no more bytes will come.
struct HookReceivedChunk {
    std::string data;
    bool isComplete = false;  // the peer ended its side right after these bytes
};

// The connection through which the loopback HTTP server reads one request and writes one response.
class HookTransport {
public:
    virtual ~HookTransport() = default;
    // Fails with LoopbackSocket::Failure (call "recv").
    virtual boost::asio::awaitable<HookReceivedChunk> receiveChunk() = 0;
    // Writes a complete response and ends the write side; never fails.
    virtual boost::asio::awaitable<void> sendFinal(std::string bytes) = 0;
    // Calls `onGone` once when the peer is seen gone.
    virtual void watchForDisconnect(std::function<void()> onGone) = 0;
    virtual void cancel() = 0;
};

}  // namespace wendro
