#pragma once

// What serves the frames of one tunnel connection, and how it answers.

#include "WendroProtocol/PreviewTunnelFrame.hpp"
#include "WendroConnectorKit/Transport/SharedBytes.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace wendro {

class PreviewFrameSink {
public:
    virtual ~PreviewFrameSink() = default;
    // Encodes the frame and writes it on the sink's connection. True when it went out (or, on a
    // connection with a bounded outbox, was queued there to go out in order); false when it could
    // not be encoded (logged) or written (the connection is closed or broken). Never throws; may
    // be called by several tasks at once, each awaiting its own frames in order.
    virtual boost::asio::awaitable<bool> send(PreviewTunnelFrame frame) = 0;
    // The payload as `data` frames of at most 256 KiB, in order; false at the first one that did
    // not go out, and nothing after it is sent. The payload stays valid until this returns.
    virtual boost::asio::awaitable<bool> sendData(std::int64_t id, std::string_view payload);
    // The same for a payload the sink may keep (not copy) until its frames are written.
    virtual boost::asio::awaitable<bool> sendSharedData(std::int64_t id, SharedBytes payload);
};

inline boost::asio::awaitable<bool> PreviewFrameSink::sendData(std::int64_t id, std::string_view payload) {
    for (auto& frame : PreviewTunnelFrame::dataFrames(id, payload))
        if (!co_await send(std::move(frame))) co_return false;
    co_return true;
}

inline boost::asio::awaitable<bool> PreviewFrameSink::sendSharedData(std::int64_t id, SharedBytes payload) {
    co_return co_await sendData(id, payload.text());
}

class PreviewTunnelHandler {
public:
    virtual ~PreviewTunnelHandler() = default;
    // Every frame of the handler's connection, in arrival order, one at a time: the next message
    // is not taken before this returns, so long work runs in tasks of the handler's own. Frames
    // for unknown ids are ignored.
    virtual boost::asio::awaitable<void> handle(PreviewTunnelFrame frame) = 0;
    // Once, when the connection has ended or the session is stopped: ends every exchange and
    // socket of the handler and returns when that is done. No frame follows it.
    virtual boost::asio::awaitable<void> shutdown() = 0;
};

// Makes the handler of one connection, bound to that connection's sink.
using PreviewHandlerFactory = std::function<std::shared_ptr<PreviewTunnelHandler>(std::shared_ptr<PreviewFrameSink>)>;

}  // namespace wendro
