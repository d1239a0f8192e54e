#pragma once

// The client of Codex's app-server protocol. It keeps one app-server process (reached through a
// launcher) alive while it is active, speaks to it one JSON message per line, performs the
// handshake on every new process, restarts the process with a growing delay after it ends,
// resumes the threads that were running in it, and publishes what happens as one stream of
// events to a single subscriber.
//
// An actor: its state is touched only on its strand. Every background task (the read loop, the
// handshake, the resume, the restart and the request timers) holds it weakly; one process and
// its tasks form a generation, and late results of an older generation are dropped.

#include "WendroProtocol/FailureDiagnosis.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Transport/LineSplitter.hpp"
#include "WendroConnectorKit/Transport/RequestCorrelator.hpp"
#include "WendroConnectors/Codex/CodexAppServerError.hpp"
#include "WendroConnectors/Codex/CodexAppServerEvent.hpp"
#include "WendroConnectors/Codex/CodexMessage.hpp"
#include "WendroConnectors/Codex/CodexProcessLauncher.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace boost::asio {
class cancellation_signal;
}

namespace wendro {

// The subscriber's end of the client's events. Dropping it ends the subscription.
class CodexEventStream {
public:
    ~CodexEventStream();
    CodexEventStream(const CodexEventStream&) = delete;
    CodexEventStream& operator=(const CodexEventStream&) = delete;

    // The next event; none once a newer subscriber took over or the client is gone.
    asio::awaitable<std::optional<CodexAppServerEvent>> next();
    // Ends the stream from the subscriber's side: a waiting next() answers none. Any thread.
    void close() { channel_->close(); }
    std::uint64_t droppedCount() const { return channel_->droppedCount(); }

private:
    friend class CodexAppServer;
    CodexEventStream(std::shared_ptr<Channel<CodexAppServerEvent>> channel, std::function<void()> onEnd)
        : channel_(std::move(channel)), onEnd_(std::move(onEnd)) {}
    std::shared_ptr<Channel<CodexAppServerEvent>> channel_;
    std::function<void()> onEnd_;
};

class CodexAppServer : public Actor, public std::enable_shared_from_this<CodexAppServer> {
public:
    static constexpr double defaultRequestTimeout = 60;
    static constexpr double defaultRestartDelay = 3;
    static constexpr std::size_t defaultMaxLineBytes = 16'777'216;
    static constexpr double maxRestartDelay = 60;
    // A generation that stayed ready this long resets the restart delay.
    static constexpr double healthyPeriod = 60;
    static constexpr std::size_t maxServerRequests = 64;
    static constexpr std::size_t maxFileChangeItems = 128;
    static constexpr std::size_t maxThreads = 256;
    static constexpr std::size_t maxBufferedEvents = 512;

    struct Configuration {
        std::string clientName = "Wendro";
        std::string clientVersion{};
        double requestTimeout = defaultRequestTimeout;
        // The first wait before a restart; it doubles with every further restart up to the cap.
        double restartDelay = defaultRestartDelay;
        double maxRestartDelay = CodexAppServer::maxRestartDelay;
        double healthyPeriod = CodexAppServer::healthyPeriod;
        std::size_t maxLineBytes = defaultMaxLineBytes;
    };

    struct ThreadState {
        bool controlled = false;  // this side drives the thread
        bool running = false;     // a turn is in progress as far as notifications tell
        bool operator==(const ThreadState&) const = default;
    };

    static std::shared_ptr<CodexAppServer> create(const asio::any_io_executor& executor,
                                                  std::shared_ptr<CodexProcessLauncher> launcher, Configuration configuration,
                                                  Clock& clock);
    CodexAppServer(const asio::any_io_executor& executor, std::shared_ptr<CodexProcessLauncher> launcher,
                   Configuration configuration, Clock& clock);
    ~CodexAppServer();

    // A new stream of events; it ends the previous subscriber's stream.
    asio::awaitable<std::unique_ptr<CodexEventStream>> events();
    // Launches the first process unless already active.
    asio::awaitable<void> start();
    // Ends the live process, cancels a pending restart and fails the requests in flight with
    // "Codex app-server 已停止"; returns once the tasks of every generation (their readers, which
    // end with their processes' output) are gone.
    asio::awaitable<void> stop();
    asio::awaitable<bool> isRunning();
    asio::awaitable<std::int64_t> currentGeneration();
    // Waits for the current process's handshake; throws CodexAppServerError.
    asio::awaitable<void> awaitReady();

    // Sends one request once the process is ready and answers its result; throws
    // CodexAppServerError. Without a timeout the configured one applies.
    asio::awaitable<JSONValue> request(std::string method, std::optional<JSONValue> params,
                                       std::optional<double> timeout = std::nullopt);
    asio::awaitable<void> notify(std::string method, std::optional<JSONValue> params);

    // Answers a pending server request; throws unknownRequest for a key that is not pending.
    asio::awaitable<void> respond(std::string key, JSONValue result);
    asio::awaitable<void> respondWithError(std::string key, std::int64_t code, std::string message);
    asio::awaitable<std::optional<CodexServerRequest>> serverRequest(std::string key);
    asio::awaitable<std::vector<CodexServerRequest>> pendingServerRequests();
    asio::awaitable<std::vector<CodexServerRequest>> takeServerRequests(std::string threadId,
                                                                        std::optional<std::string> turnId);
    asio::awaitable<void> removeServerRequest(std::string key);

    asio::awaitable<void> noteThread(std::string threadId);
    asio::awaitable<void> markThreadRunning(std::string threadId);
    asio::awaitable<void> markThreadIdle(std::string threadId);
    // The thread stops being controlled and is not resumed after a restart.
    asio::awaitable<void> releaseThread(std::string threadId);
    asio::awaitable<std::vector<std::string>> controlledThreadIDs();
    asio::awaitable<std::vector<std::string>> runningThreadIDs();
    asio::awaitable<std::optional<ThreadState>> threadState(std::string threadId);

    struct Live;

private:
    // --- lifecycle ---
    void launch();
    asio::awaitable<void> handshake(std::shared_ptr<Live> live);
    void handshakeFailed(const std::shared_ptr<Live>& live, std::exception_ptr error);
    asio::awaitable<void> resumeThreads(std::shared_ptr<Live> live);
    asio::awaitable<void> processExited(std::shared_ptr<Live> live);
    // The wait before the next launch; each call doubles the next one up to the cap.
    double takeRestartDelay();
    void scheduleRestart(std::int64_t generation, double delay);
    void restartIfNeeded(std::int64_t generation);
    void cancelRestart();
    void emit(CodexAppServerEvent event);
    void subscriberEnded(std::uint64_t subscription);

    static asio::awaitable<void> runReadLoop(std::weak_ptr<CodexAppServer> weak, std::shared_ptr<Live> live,
                                             std::size_t maxLineBytes);
    static asio::awaitable<void> runHandshake(std::weak_ptr<CodexAppServer> weak, std::shared_ptr<Live> live);
    static asio::awaitable<void> runResume(std::weak_ptr<CodexAppServer> weak, std::shared_ptr<Live> live);
    static asio::awaitable<void> runDecline(std::weak_ptr<CodexAppServer> weak, CodexServerRequest request);

    // --- requests and lines ---
    asio::awaitable<void> awaitReadyHere();
    asio::awaitable<JSONValue> requestHere(std::string method, std::optional<JSONValue> params, std::optional<double> timeout);
    asio::awaitable<void> notifyHere(std::string method, std::optional<JSONValue> params);
    asio::awaitable<JSONValue> perform(std::string method, std::optional<JSONValue> params, double timeout,
                                       std::shared_ptr<Live> live);
    asio::awaitable<void> write(CodexOutgoingMessage message, std::shared_ptr<Live> live);
    void consumeChunk(std::string_view chunk, LineSplitter& lines);
    void handleLine(std::string_view line);
    void handleResponse(const CodexRequestID& id, std::variant<JSONValue, CodexAppServerError> outcome);
    void failInFlight(const CodexAppServerError& error);

    // --- server requests, notifications and threads ---
    void handleServerRequest(CodexRequestID id, std::string method, JSONValue params);
    void handleNotification(const std::string& method, const JSONValue& params);
    asio::awaitable<void> respondHere(std::string key, CodexOutgoingMessage message);
    void removeServerRequestHere(const std::string& key);
    std::vector<CodexServerRequest> takeServerRequestsHere(const std::string& threadId,
                                                           const std::optional<std::string>& turnId);
    void cacheFileChanges(const CodexItem& item);
    void updateThread(const std::string& threadId, std::optional<bool> controlled, std::optional<bool> running);
    void releaseThreadHere(const std::string& threadId);
    std::vector<std::string> threadIDs(bool runningOnly) const;

    std::shared_ptr<CodexProcessLauncher> launcher_;
    const Configuration configuration_;
    Clock* clock_;
    bool active_ = false;
    std::int64_t generation_ = 0;
    std::shared_ptr<Live> live_;
    // Every generation whose tasks may still run, for stop() to await.
    std::vector<std::weak_ptr<Live>> generations_;
    std::shared_ptr<asio::cancellation_signal> restartSignal_;
    double nextRestartDelay_;
    std::optional<FailureDiagnosis> launchFailureDiagnosis_;
    // On the shared correlator, not a JSONRPCPeer: the app-server's messages carry no "jsonrpc"
    // member and its ids may be strings.
    std::int64_t nextRequestNumber_ = 1;
    RequestCorrelator<CodexRequestID, JSONValue, std::unordered_map> inFlight_;
    std::map<std::string, CodexServerRequest> serverRequests_;
    std::vector<std::string> serverRequestOrder_;
    std::map<std::string, std::vector<CodexFileChange>> fileChangeCache_;
    std::vector<std::string> fileChangeOrder_;
    std::map<std::string, ThreadState> threads_;
    std::vector<std::string> threadOrder_;
    std::vector<std::string> pendingResumes_;
    std::shared_ptr<Channel<CodexAppServerEvent>> eventChannel_;
    std::uint64_t eventSubscription_ = 0;
};

}  // namespace wendro
