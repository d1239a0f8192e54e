#pragma once

// The host's one long-lived WebSocket session with the relay: ready frame, the group key from
// the hello, a fresh snapshot, then sealed commands in and sealed events and command results
// out, with pings and reconnection under back-off. It reports only through its observer.
//
// Everything of one client runs on its own strand. Build it with make(), start() it, and
// stop() it before dropping it; a stopped, replaced or revoked client never runs again.

#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/Sealing/PairSealer.hpp"
#include "WendroProtocol/Snapshot.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Runtime/SerialGate.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"
#include "WendroAgentCore/Relay/HostRelaySession.hpp"
#include "WendroAgentCore/Relay/RelayAnswerStore.hpp"
#include "WendroAgentCore/Relay/RelayCommandIntake.hpp"
#include "WendroAgentCore/Relay/RelayCommandLedger.hpp"
#include "WendroAgentCore/Relay/RelayConnectionState.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

class RelayEventSealing;

// The relay client's timings and limits; the defaults are the host's.
struct RelayClientOptions {
    double pingInterval = 30;
    double initialBackoff = 1;
    double maxBackoff = 60;
    double backoffJitterLow = 0.5;
    double backoffJitterHigh = 1.5;
    double awaitingClaimRetryInterval = 5;
    std::optional<std::string> minClientProtocol{};
    // A relay that sends no hello within this time is dropped and tried again.
    double helloTimeout = 30;
    // Events waiting behind the snapshot; beyond it the oldest that is not a result goes.
    std::size_t pendingEventLimit = 1000;
    // Phone commands run at once; more wait, and beyond the waiting room they are answered with
    // a refusal, so a flood of commands costs bounded memory.
    std::size_t maxCommandsRunning = 32;
    std::size_t maxCommandsWaiting = 512;
    // Commands whose intake (the saved id, the ack, a refusal) is still under way; at this many
    // no further frame is read until one is done.
    std::size_t maxCommandsInIntake = 1024;
    // How long after the quit a quitting session may wait for the relay's answer to its close (at
    // least the usual 2 s): only that answer puts the answers it read on record, and a relay still
    // reading a flood of them answers late. The daemon's watchdog ends the process 8 s into its stop.
    double quitCloseSeconds = 6;
    // How soon after an answer goes out a ping asks whether the relay has read it (the ping
    // interval holds otherwise): until then a restart would give it again.
    double answerPingDelay = 1;
    // Where big events (a snapshot of many tasks) are sealed, off the client's executor; none: on it.
    std::shared_ptr<RelayEventSealing> sealing{};
    Clock* clock = nullptr;  // required
    // A factor in [low, high]; uniformly random when none.
    std::function<double(double low, double high)> jitter{};
};

struct RelayClientDependencies {
    RelayCredentials credentials;
    std::shared_ptr<WebSocketTransport> transport;
    std::shared_ptr<RelaySnapshotProvider> snapshots;  // none: an empty snapshot
    // Held weakly; once it is gone, a command is answered with quittingRefusal.
    std::weak_ptr<CommandHandler> commandHandler;
    std::shared_ptr<EventSubscription> events{};       // optional
    std::vector<CommandResult> outbox{};               // carried over from an earlier client; its last 50 stay
    std::unique_ptr<RelaySessionObserver> observer{};  // optional
    // Accepted command ids, shared by the host's sessions; a memory-only one when none.
    std::shared_ptr<RelayCommandLedger> ledger{};
    // The answers not known to have been read by the relay, shared likewise.
    std::shared_ptr<RelayAnswerStore> answers{};
};

class RelayClient final : public HostRelaySession,
                          public Actor,
                          public RelayCommandLink,
                          public std::enable_shared_from_this<RelayClient> {
public:
    static constexpr int replacedCloseCode = 4000;
    static constexpr int revokedCloseCode = 4001;
    static constexpr std::size_t outboxLimit = 50;
    static constexpr std::chrono::seconds recentCommandWindow = RelayCommandIntake::recentCommandWindow;
    static constexpr const char* busyRefusal = RelayCommandIntake::busyRefusal;
    static constexpr const char* quittingRefusal = RelayCommandIntake::quittingRefusal;
    static constexpr const char* diskFullRefusal = RelayCommandIntake::diskFullRefusal;
    static constexpr const char* interruptedAnswer = RelayCommandIntake::interruptedAnswer;

    using Options = RelayClientOptions;
    using Dependencies = RelayClientDependencies;

    static std::shared_ptr<RelayClient> make(asio::any_io_executor executor, Dependencies dependencies,
                                             Options options = Options());
    // Sessions for the agent host: each built on `executor` with the transport, the host's events
    // and `options` (the setup's minimum phone protocol wins).
    static HostRelaySessionFactory factory(asio::any_io_executor executor, std::shared_ptr<WebSocketTransport> transport,
                                           std::shared_ptr<EventSubscription> events, Options options = Options(),
                                           std::shared_ptr<RelayCommandLedger> ledger = nullptr,
                                           std::shared_ptr<RelayAnswerStore> answers = nullptr);

    ~RelayClient() override;

    // Thread-safe; the work runs on the client's strand.
    void start() override;
    void quit() override;
    // Returns once the reconnect loop has ended.
    asio::awaitable<void> stop() override;
    void endNow() override;

    asio::awaitable<RelayConnectionState> state();
    asio::awaitable<RelayCredentials> credentials();
    // A copy of the outbox, oldest first.
    asio::awaitable<std::vector<CommandResult>> queuedCommandResults();
    // Moves the outbox and the remembered command ids to `next`, and from then on passes it
    // every result that still finishes here, so a replaced client loses none.
    asio::awaitable<void> handOver(std::shared_ptr<RelayClient> next);
    // The one road by which events and results reach the relay.
    asio::awaitable<void> deliver(Event event);

private:
    enum class Outcome { incompatible, closed, failed, awaitingClaim, replaced, revoked };
    struct SessionOutcome {
        Outcome outcome;
        ProtocolIncompatibility incompatibility = ProtocolIncompatibility::appOutdated;
    };
    enum class HelloOutcome { adopted, unusable, ended };
    using Connection = std::shared_ptr<WebSocketConnection>;

    RelayClient(asio::any_io_executor executor, Dependencies dependencies, Options options);

    static asio::awaitable<void> runTask(std::shared_ptr<RelayClient> self, std::shared_ptr<Channel<int>> ended);
    static asio::awaitable<void> forwardTask(std::weak_ptr<RelayClient> weak, std::unique_ptr<EventStream> stream);
    static asio::awaitable<void> pingLoop(std::weak_ptr<RelayClient> weak, Connection conn, double interval, Clock* clock);
    static asio::awaitable<void> pingSoonTask(std::weak_ptr<RelayClient> weak, Connection conn, double delay, Clock* clock);
    // One ping on `conn` unless one is under way; its pong says the answers handed before it were read.
    static asio::awaitable<void> pingOnce(std::weak_ptr<RelayClient> weak, Connection conn);
    static asio::awaitable<void> helloWatchdog(Connection conn, double timeout, Clock* clock);
    static asio::awaitable<void> refuseUnstartedTask(std::shared_ptr<RelayClient> self, std::shared_ptr<Channel<int>> ended);
    // The answers not known to have been read, and those to the commands an earlier run accepted
    // and never answered, given now on `conn`.
    asio::awaitable<void> answerAgain(Connection conn);

    void startHere();
    asio::awaitable<void> stopHere();
    // The end of stop() and endNow(): the loop ends, the connection closes, the ledger is saved.
    asio::awaitable<void> endHere();
    asio::awaitable<void> handOverHere(std::shared_ptr<RelayClient> next);
    asio::awaitable<void> takeOver(std::vector<CommandResult> results, std::map<std::string, Clock::WallTime> ids);
    asio::awaitable<void> deliverHere(Event event);

    asio::awaitable<void> run();
    asio::awaitable<SessionOutcome> connectOnce();
    asio::awaitable<HelloOutcome> handleHello(Connection conn);
    // Reads and handles the phone's commands until the session ends.
    asio::awaitable<SessionOutcome> serveCommands(Connection conn);
    asio::awaitable<bool> send(Event event, Connection conn);
    asio::awaitable<void> flushOutbox(Connection conn);
    void handleCommand(const std::string& text);
    // The intake's way out.
    asio::awaitable<void> acknowledge(std::string id) override;
    asio::awaitable<void> answer(CommandResult result) override;
    asio::awaitable<void> answerFromTask(CommandResult result) override;
    void holdInOutbox(const Event& event);
    void holdInOutbox(CommandResult result);
    void trimOutbox();
    void adoptPairId(const std::string& pairId);
    void startPinging(Connection conn);
    void pingSoon(Connection conn);
    void closeConnection();
    // Everything closeConnection() does but the close itself.
    void releaseConnection();
    // Closes with the closing handshake; the answers handed to the connection are on record as
    // answered once the relay answered the close.
    asio::awaitable<void> closeConnectionConfirmed();
    void setState(RelayConnectionState state);
    std::string readyFrameText() const;
    // The sealer of the current group key, derived once per key; none without a key.
    const PairSealer* pairSealer() const;
    void buffer(Event event);
    Clock& clock() const { return *options_.clock; }

    Dependencies deps_;
    Options options_;
    RelayConnectionState state_ = RelayConnectionState::of(RelayConnectionState::Case::disconnected);
    std::optional<std::string> agentName_;
    Connection connection_;
    TaskHandle runTask_, pingTask_, forwardTask_, helloWatch_, pingSoon_;
    bool pingSoonDue_ = false;
    // A pong ends every ping waiting for one: with two under way, the answers counted before the
    // later one would pass as read on the earlier one's pong.
    Connection pingingOn_;
    bool started_ = false;
    bool finished_ = false;
    bool awaitingSnapshot_ = false;
    std::deque<Event> pendingEvents_;
    std::deque<CommandResult> outbox_;
    bool quitting_ = false;
    // The machine's own clock, not `clock()`: it bounds a transport timer and races the daemon's
    // watchdog, both of which run in real time.
    std::chrono::steady_clock::time_point quitAt_{};
    bool endingNow_ = false;  // frames not yet on their way give way to the close
    bool endBegun_ = false;
    std::shared_ptr<RelayCommandIntake> intake_;
    bool refusedPairId_ = false;  // logged once
    LogRateLimiter undecodableLines_{20, std::chrono::minutes(1)};
    // By the key's Base64URL text, as the credentials hold it.
    mutable std::optional<std::pair<std::string, PairSealer>> sealer_;
    // Frames to the relay (events and acks) leave in the order their sends began, also while a
    // big one is sealed elsewhere.
    SerialGate frameOrder_;
    std::weak_ptr<RelayClient> successor_;
    std::shared_ptr<Channel<int>> runEnded_ = std::make_shared<Channel<int>>(1);
    std::shared_ptr<Channel<int>> quitEnded_ = std::make_shared<Channel<int>>(1);  // the quit's answers are out
    std::shared_ptr<Channel<int>> endEnded_ = std::make_shared<Channel<int>>(1);   // closed, and saved
};

}  // namespace wendro
