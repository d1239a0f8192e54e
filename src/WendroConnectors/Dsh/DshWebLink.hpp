#pragma once

// The DeepSeek Harness connector's link to a dsh web or desktop host running on this machine: it
// finds a host of the connector's dsh home, logs in with the host's own secret, opens the
// multiplexer and its "$events" stream, waits for the ready frame and keeps at most one link; it
// mirrors the host's session list, follows the sessions the host reports running, holds the
// requests they wait on, answers approvals, and settles a session that stopped. When the link goes,
// every piece of state that depended on it goes too and the sessions on disk take over.
//
// It belongs to its connector and runs on the connector's executor, like the connector itself;
// its background work (the attempt, the "$events" reader, the readiness timer, the follows and the
// settle timers) holds it weakly and checks the link's generation after every co_await.

#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectors/Dsh/DshLiveState.hpp"
#include "WendroConnectors/Dsh/DshWebClient.hpp"
#include "WendroConnectors/Dsh/DshWebFrames.hpp"
#include "WendroConnectors/Dsh/DshWebLocator.hpp"
#include "WendroConnectors/Dsh/DshWebMux.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

class BlockingPool;
class WebSocketTransport;

// What the link needs of its connector. Every call comes on the connector's executor.
class DshWebLinkOwner {
public:
    virtual ~DshWebLinkOwner() = default;
    // The connector's loop runs and it is not shut down.
    virtual bool webLinkAllowed() const = 0;
    // The live state of followed sessions, by session id.
    virtual std::map<std::string, DshLiveState>& liveStates() = 0;
    // The host's list replaces the local scan (a baseline, no scan result).
    virtual void adoptWebSessionList() = 0;
    virtual asio::awaitable<void> publishAllSessions() = 0;
    virtual asio::awaitable<void> publishLiveSession(std::string sessionId) = 0;
    virtual asio::awaitable<void> publishSession(std::string sessionId, bool force) = 0;
    // The end of a settle timer: the session stopped.
    virtual asio::awaitable<void> settle(std::string sessionId) = 0;
    virtual asio::awaitable<void> scanLocalSessions() = 0;
    virtual asio::awaitable<void> refreshHealth() = 0;
    // Lets go of the task store's live ownership of a desktop session the phone drove.
    virtual void releaseLiveOwnership(const std::string& taskId) = 0;
};

class DshWebLink : public std::enable_shared_from_this<DshWebLink> {
public:
    // Seconds; the connector's own values.
    struct Timing {
        double authRetry = 30;
        double readyTimeout = 5;
        double settleGrace = 3;
    };

    struct Dependencies {
        asio::any_io_executor executor;  // the connector's
        std::string home;                // the dsh home the host must serve
        std::shared_ptr<DshHTTPTransport> http;
        std::shared_ptr<WebSocketTransport> webSocket;
        std::shared_ptr<const DshProcessListing> listing;
        std::function<std::optional<DshWebSecret>(const std::string& home)> loadSecret;
        std::shared_ptr<BlockingPool> pool;  // the /proc search; none: on the executor
        Clock* clock = nullptr;              // required
        Timing timing{};
    };

    // The link in use.
    struct Link {
        std::uint64_t generation = 0;
        std::int32_t pid = 0;
        std::shared_ptr<const DshWebClient> client;
        std::shared_ptr<DshWebMux> mux;
        std::string clientId;  // from the host's ready frame
        bool isDesktopHost = false;
        int port() const { return client->endpoint().port; }
    };

    enum class AttachResult { attached, unauthorized, failed };

    static constexpr std::int64_t followMessages = 20;
    static constexpr std::string_view secretProblem = "读不到 DeepSeek Harness 网页端的登录密钥，连不上网页端";
    static constexpr std::string_view refusedProblem = "DeepSeek Harness 网页端拒绝了 Wendro 的登录，只能读电脑上的会话记录";

    static std::shared_ptr<DshWebLink> make(Dependencies dependencies, std::weak_ptr<DshWebLinkOwner> owner);
    DshWebLink(Dependencies dependencies, std::weak_ptr<DshWebLinkOwner> owner);
    ~DshWebLink();
    DshWebLink(const DshWebLink&) = delete;
    DshWebLink& operator=(const DshWebLink&) = delete;

    // --- the link ---
    // Makes one attempt unless a link exists; a caller that meets an attempt in progress waits for
    // it, and makes one of its own when it left no link.
    asio::awaitable<void> ensureWebLink();
    asio::awaitable<void> refreshWebSessions();
    // The link of this generation ended (host closed, stream ended, ping failed, list refused).
    asio::awaitable<void> webLinkClosed(std::uint64_t generation);
    // Drops the link for a stop or shutdown: no log line, no rescan.
    asio::awaitable<void> disconnectWeb();
    void applyWebSessionList(const std::vector<DshWebSessionSummary>& list);

    // --- live events ---
    asio::awaitable<void> handleEventsFrame(DshEventsFrame frame, std::uint64_t generation);
    asio::awaitable<void> applySessionEmit(DshSessionEmit emit);
    void ensureFollow(const std::string& sessionId);
    void markRunning(const std::string& sessionId);
    void scheduleSettle(const std::string& sessionId, double delay);
    // Ends the follow of a session and its settle timer (the publication of a settled session).
    void cancelFollow(const std::string& sessionId);
    void cancelSettle(const std::string& sessionId);
    // Sends the phone's decision on an approval; throws the host's DshWebError, `pending` kept.
    asio::awaitable<void> answerWaterfall(DshWaterfall waterfall, Link link, bool allow);
    // Drops the waiting request of the session when it is still this event.
    asio::awaitable<void> dropPending(const std::string& sessionId, const std::string& eventId);

    // --- state the connector reads ---
    const std::optional<Link>& web() const { return web_; }
    bool isConnecting() const { return connecting_ != nullptr; }
    const std::map<std::string, DshWebSessionSummary>& webSessions() const { return webSessions_; }
    const std::set<std::string>& webRunning() const { return webRunning_; }
    const std::map<std::string, DshWaterfall>& pending() const { return pending_; }
    // Prompts sent through the host whose turn has not started, and the desktop sessions the phone
    // drives ("dsh:<id>"): the connector's, cleared with the link.
    std::map<std::string, DshTime>& expecting() { return expecting_; }
    std::set<std::string>& claimed() { return claimed_; }
    const std::optional<std::string>& webAuthProblem() const { return webAuthProblem_; }
    std::optional<Clock::SteadyTime> lastListRefresh() const { return lastListRefresh_; }
    std::optional<Clock::SteadyTime> lastPing() const { return lastPing_; }
    void setLastPing(Clock::SteadyTime at) { lastPing_ = at; }
    std::optional<Clock::SteadyTime> nextConnectAttempt() const { return nextConnectAttempt_; }
    bool isFollowing(const std::string& sessionId) const { return follows_.contains(sessionId); }
    bool hasSettleTimer(const std::string& sessionId) const { return settleTimers_.contains(sessionId); }

private:
    struct Attempt;
    struct Follow;

    asio::awaitable<void> connectWeb();
    asio::awaitable<AttachResult> attachWeb(int port, std::int32_t pid, bool isDesktopHost, DshWebSecret secret);
    asio::awaitable<std::vector<DshWebInstance>> findHosts();
    std::set<std::string> clearWebState();
    void releaseClaims(const std::set<std::string>& claims);
    asio::awaitable<void> followEnded(std::string sessionId, std::uint64_t token);
    asio::awaitable<void> handleFollowFrame(std::string sessionId, DshFollowFrame frame, std::uint64_t generation,
                                            std::uint64_t token);
    asio::awaitable<void> publish(const std::string& sessionId, bool running);
    std::shared_ptr<DshWebLinkOwner> owner() const { return owner_.lock(); }
    bool allowed() const;
    Clock::SteadyTime now() const { return clock_.steadyNow(); }

    static asio::awaitable<void> runAttempt(std::weak_ptr<DshWebLink> weak, std::shared_ptr<Attempt> attempt);
    static asio::awaitable<void> readEvents(std::weak_ptr<DshWebLink> weak, std::shared_ptr<DshWebStream> stream,
                                            std::uint64_t generation, std::shared_ptr<OneShotContinuation<std::string>> ready);
    static asio::awaitable<void> closeCallback(std::weak_ptr<DshWebLink> weak, std::uint64_t generation);
    static asio::awaitable<void> runFollow(std::weak_ptr<DshWebLink> weak, Link link, std::string sessionId,
                                           std::uint64_t token, std::shared_ptr<Follow> follow);
    static asio::awaitable<void> settleNow(std::shared_ptr<DshWebLink> self, std::string sessionId,
                                           std::shared_ptr<bool> cancelled);

    const asio::any_io_executor executor_;
    const std::string home_;
    const std::shared_ptr<DshHTTPTransport> http_;
    const std::shared_ptr<WebSocketTransport> webSocket_;
    const std::shared_ptr<const DshProcessListing> listing_;
    const std::function<std::optional<DshWebSecret>(const std::string&)> loadSecret_;
    const std::shared_ptr<BlockingPool> pool_;
    Clock& clock_;
    const Timing timing_;
    const std::weak_ptr<DshWebLinkOwner> owner_;

    std::optional<Link> web_;
    std::shared_ptr<Attempt> connecting_;
    std::uint64_t webGeneration_ = 0;
    std::map<std::string, DshWebSessionSummary> webSessions_;
    std::set<std::string> webRunning_;
    std::optional<Clock::SteadyTime> lastListRefresh_;
    std::optional<Clock::SteadyTime> lastPing_;
    std::optional<Clock::SteadyTime> nextConnectAttempt_;
    std::optional<std::string> webAuthProblem_;
    std::map<std::string, DshWaterfall> pending_;
    std::map<std::string, std::shared_ptr<Follow>> follows_;
    std::uint64_t nextFollowToken_ = 0;
    std::map<std::string, std::pair<TaskHandle, std::shared_ptr<bool>>> settleTimers_;
    std::map<std::string, DshTime> expecting_;
    std::set<std::string> claimed_;
};

}  // namespace wendro
