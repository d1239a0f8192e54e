#pragma once

// One preview's tunnel to the relay: a WebSocket to the preview's tunnel endpoint, reconnected
// with back-off until the preview expires, whose binary messages are decoded into frames and
// handed one at a time to a handler made for each connection. It ends for good when stopped, at
// expiry, or when the relay says the preview was taken over (4000), revoked (401, 4001) or is gone
// (403, 404, 410).

#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Transport/PreviewTunnelTransport.hpp"
#include "WendroAgentCore/Previews/PreviewRelayAPI.hpp"
#include "WendroAgentCore/Previews/PreviewTask.hpp"
#include "WendroAgentCore/Previews/PreviewTunnelHandler.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

class PreviewTunnel final : public Actor, public std::enable_shared_from_this<PreviewTunnel> {
public:
    enum class EndReason { stopped, expired, replaced, revoked, gone };

    struct State {
        enum class Kind { ended, idle, connecting, connected, disconnected };
        Kind kind = Kind::idle;
        EndReason reason = EndReason::stopped;  // for `ended` only

        static State ended(EndReason r) { return {Kind::ended, r}; }
        static State of(Kind k) { return {k, EndReason::stopped}; }
        bool isEnded() const { return kind == Kind::ended; }
        bool isSettled() const { return kind == Kind::ended || kind == Kind::connected; }
        friend bool operator==(const State& a, const State& b) {
            return a.kind == b.kind && (a.kind != Kind::ended || a.reason == b.reason);
        }
        // "connected", "ended(revoked)".
        std::string description() const;
    };

    struct Configuration {
        double pingInterval = 30;
        double initialBackoff = 1;
        double maxBackoff = 60;
    };

    using Endpoint = std::function<boost::asio::awaitable<std::optional<PreviewTunnelEndpoint>>()>;
    // Told of every state change, on the tunnel; must not wait for it.
    using Observer = std::function<void(State)>;

    static std::shared_ptr<PreviewTunnel> make(const boost::asio::any_io_executor& executor, std::string previewId,
                                               std::chrono::system_clock::time_point expiresAt, Endpoint endpoint,
                                               std::shared_ptr<PreviewTunnelTransport> transport, Clock& clock,
                                               Configuration configuration, PreviewHandlerFactory makeHandler,
                                               Observer observer);

    const std::string& previewId() const { return previewId_; }
    // The state now; any thread.
    State state() const;
    bool isConnected() const { return state().kind == State::Kind::connected; }

    // Starts connecting in the background unless started before or ended. Returns at once.
    void start();
    // Ends the tunnel (`stopped` unless it had ended) and returns once its work has finished and
    // the handler has shut down. Safe to call more than once.
    boost::asio::awaitable<void> stop();
    // The state once connected or ended, or the state when `timeout` seconds have passed, or at
    // once when the caller is cancelled. Never fails.
    boost::asio::awaitable<State> waitUntilSettled(double timeout);

    // Cut for logs and tests: "ended(revoked)", "connected".
    static std::string_view name(EndReason reason);

    struct Private;
    PreviewTunnel(const boost::asio::any_io_executor& executor, std::string previewId,
                  std::chrono::system_clock::time_point expiresAt, Endpoint endpoint,
                  std::shared_ptr<PreviewTunnelTransport> transport, Clock& clock, Configuration configuration,
                  PreviewHandlerFactory makeHandler, Observer observer);

private:
    enum class Outcome { dropped, failed, replaced, revoked, gone };

    boost::asio::awaitable<void> run();
    boost::asio::awaitable<Outcome> connectOnce();
    boost::asio::awaitable<void> stopHere();
    boost::asio::awaitable<State> waitHere(double timeout);
    void startPinging(std::shared_ptr<PreviewTunnelConnection> connection);
    void finishRun();
    void transition(State next);
    void settleByTimeout(const std::string& key);
    static boost::asio::awaitable<void> runEntry(std::weak_ptr<PreviewTunnel> weak);

    const std::string previewId_;
    const std::chrono::system_clock::time_point expiresAt_;
    Endpoint endpoint_;
    std::shared_ptr<PreviewTunnelTransport> transport_;
    Clock& clock_;
    Configuration configuration_;
    PreviewHandlerFactory makeHandler_;
    Observer observer_;

    // Touched on the strand only, except `published_` (under `mutex_`).
    State state_{};
    mutable std::mutex mutex_;
    State published_{};
    std::optional<PreviewTask> runTask_;
    PreviewTask pingTask_;
    std::shared_ptr<PreviewTunnelConnection> connection_;
    std::shared_ptr<PreviewTunnelHandler> handler_;
    std::map<std::string, std::shared_ptr<OneShotContinuation<State>>> settleWaiters_;
};

}  // namespace wendro
