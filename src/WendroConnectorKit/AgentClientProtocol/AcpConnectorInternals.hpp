#pragma once

// Pieces shared by the connector's source files only.

#include "WendroConnectorKit/AgentClientProtocol/AcpConnector.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

// The outcome of one piece of work that several callers wait for (a process start, a session
// load): each waiter gets the same value or the same error. Used on one executor only.
template <class T>
class AcpSharedOutcome {
public:
    asio::awaitable<T> wait() {
        if (!done_) {
            auto box = OneShotContinuation<bool>::create();
            waiters_.push_back(box);
            co_await box->value();
        }
        if (error_) std::rethrow_exception(error_);
        co_return *value_;
    }
    void succeed(T value) {
        value_ = std::move(value);
        finish();
    }
    void fail(std::exception_ptr error) {
        error_ = std::move(error);
        finish();
    }

private:
    void finish() {
        done_ = true;
        auto waiters = std::move(waiters_);
        for (auto& waiter : waiters) waiter->resumeReturning(true);
    }
    bool done_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
    std::vector<std::shared_ptr<OneShotContinuation<bool>>> waiters_;
};

// Thrown inside the connector when a reverse link took a session over during a load.
struct AcpTakenOverByReverse : std::exception {
    const char* what() const noexcept override { return "taken over by a reverse link"; }
};

inline const PlatformLogger& acpLog() { return logger(LogArea::acp); }

// The connector's background coroutines: named functions with plain arguments, and no lambda
// that captures is made inside a coroutine (GCC 12 can free such captures twice).
struct AcpConnector::Private {
    static asio::awaitable<void> runStart(std::shared_ptr<AcpConnector> self, AcpLaunchRequest request,
                                          std::uint64_t generation, std::shared_ptr<AcpSharedOutcome<Running>> outcome);
    static std::shared_ptr<JSONRPCPeer> makeAgentPeer(const asio::any_io_executor& executor,
                                                      std::shared_ptr<Channel<std::string>> lines,
                                                      std::weak_ptr<AcpConnector> weak);
    static asio::awaitable<void> runReader(std::shared_ptr<AgentProcessHandle> handle,
                                           std::shared_ptr<Channel<std::string>> lines, std::shared_ptr<JSONRPCPeer> peer,
                                           std::weak_ptr<AcpConnector> connector, std::uint64_t generation);
    static asio::awaitable<JSONValue> onRequest(std::weak_ptr<AcpConnector> connector, std::string method, JSONValue params);
    static asio::awaitable<void> onNotification(std::weak_ptr<AcpConnector> connector, std::string method, JSONValue params);
    static asio::awaitable<void> runStopIfIdle(std::weak_ptr<AcpConnector> connector);
    static asio::awaitable<void> runTurn(std::shared_ptr<AcpConnector> self, AcpClient client, std::string sessionId,
                                         std::string prompt, std::vector<AcpImage> images, std::string turnId);
    static asio::awaitable<void> runDelayedRelease(std::weak_ptr<AcpConnector> connector, std::shared_ptr<ConnectorStore> store,
                                                   OwnerToken token, Clock* clock, std::string taskId, std::string sessionId);
    static asio::awaitable<void> runLoad(std::shared_ptr<AcpConnector> self, std::string sessionId, std::string taskId,
                                         Running running, bool resume, std::shared_ptr<AcpSharedOutcome<bool>> outcome);
    static asio::awaitable<void> runReversePrompt(std::weak_ptr<AcpConnector> connector, std::shared_ptr<JSONRPCPeer> peer,
                                                  std::string sessionId, std::string prompt, std::string turnId);
};

}  // namespace wendro
