#pragma once

// Serves one tunnel connection by replaying its requests against http://localhost:<port> and
// streaming the answers back as frames; WebSocket upgrades are proxied to the same port, so a dev
// server's live reload works through the preview.

#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroAgentCore/Previews/PreviewTask.hpp"
#include "WendroAgentCore/Previews/PreviewTunnelHandler.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace wendro {

class LocalHTTPForwarder final : public PreviewTunnelHandler,
                                 public Actor,
                                 public std::enable_shared_from_this<LocalHTTPForwarder> {
public:
    // Request bodies are gathered whole before the local request starts.
    static constexpr std::size_t maxBodyBytes = 16'777'216;
    // All bodies still arriving on one tunnel together, so many half-sent uploads cannot fill memory.
    static constexpr std::size_t maxPendingBodyBytes = 4 * maxBodyBytes;
    // Connections to the local server at once; further requests wait for one.
    static constexpr std::size_t maxConnections = 16;

    static std::shared_ptr<LocalHTTPForwarder> make(const boost::asio::any_io_executor& executor, std::int64_t port,
                                                    std::shared_ptr<PreviewFrameSink> sink);

    boost::asio::awaitable<void> handle(PreviewTunnelFrame frame) override;
    boost::asio::awaitable<void> shutdown() override;

    struct Exchange;
    struct Socket;
    struct ConnectionLimit;
    LocalHTTPForwarder(const boost::asio::any_io_executor& executor, std::int64_t port, std::shared_ptr<PreviewFrameSink> sink);
    ~LocalHTTPForwarder();

private:
    struct Pending {
        std::int64_t id = 0;
        std::string method;
        std::string path;
        PreviewHeaders headers;
        std::string body;
    };

    boost::asio::awaitable<void> handleHere(PreviewTunnelFrame frame);
    boost::asio::awaitable<void> shutdownHere();
    void startExchange(Pending request);
    void openSocket(PreviewTunnelFrame frame);
    void sendErrorLater(std::int64_t id, std::string message);
    void removeExchange(std::int64_t id, const Exchange* exchange);
    static boost::asio::awaitable<void> watchExchangeEnd(PreviewTask task, std::weak_ptr<LocalHTTPForwarder> weak,
                                                         std::int64_t id, const Exchange* exchange);
    void removeSocket(std::int64_t id, const Socket* socket);

    boost::asio::any_io_executor executor_;
    const std::int64_t port_;
    std::shared_ptr<PreviewFrameSink> sink_;
    std::shared_ptr<ConnectionLimit> limit_;
    std::map<std::int64_t, Pending> pending_;
    std::size_t pendingBytes_ = 0;
    std::map<std::int64_t, std::shared_ptr<Exchange>> exchanges_;
    std::map<std::int64_t, std::shared_ptr<Socket>> sockets_;
    bool isShutDown_ = false;
};

}  // namespace wendro
