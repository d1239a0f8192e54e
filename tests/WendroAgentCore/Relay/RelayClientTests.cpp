#include "WendroAgentCore/Relay/RelayClient.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroConnectorKit/Network/BeastWebSocketTransport.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroAgentCore/FakeRelay.hpp"
#include "WendroAgentCore/Relay/RelayEventSealing.hpp"

#include "Support/ChannelEvents.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>
#include <sys/stat.h>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeRelay;
using testing::runAwaitable;
using testing::runUntil;
using Case = RelayConnectionState::Case;

RelayConnectionState S(Case c) { return RelayConnectionState::of(c); }

class RelayClientTest : public ::testing::Test {
protected:
    RelayClientTest() {
        relay.wakeOn(io);
        BeastWebSocketTransport::Options o;
        o.handshakeTimeout = 10;
        // Short, for the test that waits it out; only the client's own pings (on the manual clock)
        // meet it. A ping after every upgrade, which the daemon's relay transport does not send,
        // would fail a connect whenever a loaded relay answers late.
        o.pongTimeout = 1;
        o.pingAfterHandshake = false;
        transport = std::make_shared<BeastWebSocketTransport>(io.get_executor(), o);
        credentials.relayURL = *URL::parse(relay.httpURL());
        credentials.agentId = "agent-1";
        credentials.agentToken = "token-1";
        Crypto::Key32 key{};
        Crypto::randomBytes(key);
        credentials.pairKey = Base64URL::encode(key);
        options.clock = &clock;
        options.jitter = [this](double low, double high) {
            jitterRanges.emplace_back(low, high);
            return 1.0;
        };
    }

    ~RelayClientTest() override {
        retire();
        events.close();
        snapshotGate.close();
        io.poll();
    }

    // Stops the current client and lets its tasks end, so nothing of it outlives the test.
    void retire() {
        if (!client) return;
        runAwaitable(io, client->stop());
        EXPECT_TRUE(runUntil(io, [&] { return client.use_count() == 1; })) << "the client's tasks did not end";
        client.reset();
    }

    // The host's side of the commands: notes each and answers it (after its gate, when gated).
    struct Commands final : CommandHandler {
        explicit Commands(RelayClientTest* owner) : test(owner) {}
        asio::awaitable<CommandResult> handleCommand(Command command) override { return handle(test, std::move(command)); }
        RelayClientTest* test;
    };

    static asio::awaitable<CommandResult> handle(RelayClientTest* self, Command command) {
        self->handled.push_back(command.id);
        if (self->gateCommands) {
            auto gate = OneShotContinuation<void>::create();
            self->commandGates.push_back(gate);
            co_await gate->value();
        }
        co_return CommandResult{.commandId = command.id, .ok = true, .finishedAt = "2026-12-21T10:00:00Z"};
    }
    // The host's snapshot (after its gate, when gated) and the host's ear for the reports.
    struct Snapshots final : RelaySnapshotProvider {
        explicit Snapshots(RelayClientTest* owner) : test(owner) {}
        asio::awaitable<Snapshot> relaySnapshot() override { return snapshotOf(test); }
        RelayClientTest* test;
    };
    struct Reports final : RelaySessionObserver {
        explicit Reports(RelayClientTest* owner) : test(owner) {}
        void relayStateChanged(RelayConnectionState s) override { test->states.push_back(s); }
        void relayPairIdChanged(std::string id) override { test->pairIds.push_back(id); }
        void relayGroupKeyAdopted(PairKey key) override { test->keys.push_back(key); }
        RelayClientTest* test;
    };

    static asio::awaitable<Snapshot> snapshotOf(RelayClientTest* self) {
        ++self->snapshotsTaken;
        if (self->gateSnapshot) co_await self->snapshotGate.receive();
        co_return Snapshot{.seq = 7, .generatedAt = "2026-12-21T10:00:00Z"};
    }

    void makeClient(std::vector<CommandResult> outbox = {}, std::shared_ptr<RelayCommandLedger> ledger = nullptr,
                    std::shared_ptr<RelayAnswerStore> answers = nullptr) {
        if (phonePaired && credentials.pairKey)
            relay.control({{"op", "pair"}, {"agentId", credentials.agentId}, {"pairKey", *credentials.pairKey}});
        retire();
        RelayClient::Dependencies d;
        d.credentials = credentials;
        d.transport = transport;
        d.snapshots = std::make_shared<Snapshots>(this);
        d.commandHandler = commands;
        d.events = std::make_shared<testsupport::ChannelEvents>(events);
        d.outbox = std::move(outbox);
        d.observer = std::make_unique<Reports>(this);
        d.ledger = std::move(ledger);
        d.answers = std::move(answers);
        client = RelayClient::make(io.get_executor(), std::move(d), options);
    }

    void upgrades(std::vector<int> statuses) {
        json answers = json::array();
        for (int s : statuses) answers.push_back({{"status", s}});
        relay.control({{"op", "upgrade"}, {"answers", answers}});
    }

    // Runs until the client sleeps in its back-off (or claim wait) and gives the delay. The state
    // has left connecting by then: while a session that never got its hello ends, its ping can still be
    // the one sleeper, before the back-off's sleep has begun.
    Clock::Duration nextDelay() {
        EXPECT_TRUE(runUntil(io, [&] {
            return clock.sleeperCount() == 1 && !connectedNow() && !states.empty() && states.back() != S(Case::connecting);
        }));
        auto deadline = clock.nextDeadline();
        return deadline ? *deadline - clock.steadyNow() : Clock::Duration::zero();
    }
    bool connectedNow() const { return !states.empty() && states.back() == S(Case::connected); }
    void waitForState(RelayConnectionState s) {
        EXPECT_TRUE(runUntil(io, [&] { return !states.empty() && states.back() == s; }))
            << "last state " << (states.empty() ? "none" : std::string(states.back().description()));
    }

    json command(const std::string& id, Clock::WallTime created) {
        return {{"id", id},
                {"agentId", credentials.agentId},
                {"createdAt", ProtocolJSON::timestamp(created)},
                {"kind", "interrupt"},
                {"interrupt", {{"taskId", "t1"}}}};
    }
    std::vector<json> phoneEvents() {
        std::vector<json> out;
        for (auto& e : relay.events("phoneEvent")) out.push_back(e.contains("opened") ? e["opened"] : e);
        return out;
    }
    std::size_t acks() const { return relay.count("frame", R"("type":"ack")"); }
    std::vector<json> framesOfType(const std::string& type) {
        std::vector<json> out;
        for (auto& e : relay.events("frame")) {
            auto f = json::parse(e["text"].get<std::string>(), nullptr, false);
            if (f.is_object() && f.value("type", "") == type) out.push_back(f);
        }
        return out;
    }

    asio::io_context io;
    FakeRelay relay;
    ManualClock clock;
    std::shared_ptr<BeastWebSocketTransport> transport;
    RelayCredentials credentials;
    RelayClient::Options options;
    bool phonePaired = true;
    bool gateSnapshot = false;
    Channel<int> snapshotGate;
    bool gateCommands = false;
    std::vector<std::shared_ptr<OneShotContinuation<void>>> commandGates;  // the gated commands' waits
    Channel<Event> events;
    int snapshotsTaken = 0;
    std::vector<std::pair<double, double>> jitterRanges;
    std::vector<RelayConnectionState> states;
    std::vector<std::string> pairIds;
    std::vector<PairKey> keys;
    std::vector<std::string> handled;
    std::shared_ptr<CommandHandler> commands = std::make_shared<Commands>(this);
    std::shared_ptr<RelayClient> client;
};

TEST_F(RelayClientTest, WaitsForTheClaimThenConnects) {
    upgrades({409, 409, 409});
    makeClient();
    client->start();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(nextDelay(), 5s);  // flat, no jitter
        clock.advance(5s);
    }
    waitForState(S(Case::connected));
    EXPECT_EQ(states, (std::vector{S(Case::connecting), S(Case::awaitingClaim), S(Case::connected)}));
    EXPECT_TRUE(jitterRanges.empty());
    auto ready = relay.waitEvents(io, "phoneEvent", 1);
    EXPECT_EQ(ready[0]["opened"]["kind"], "snapshot");
    EXPECT_EQ(framesOfType("ready").at(0), json({{"type", "ready"}}));
    auto upgrade = relay.events("upgrade").back();
    EXPECT_EQ(upgrade["path"], "/agent/ws");
    EXPECT_EQ(upgrade["headers"]["authorization"], "Bearer token-1");
    EXPECT_EQ(upgrade["headers"]["x-protocol-version"], "3.9");
}

TEST_F(RelayClientTest, FailuresBackOffToTheCap) {
    upgrades({500, 500, 500, 500, 500, 500, 500, 500});
    makeClient();
    client->start();
    std::vector<Clock::Duration> delays;
    for (int i = 0; i < 8; ++i) {
        delays.push_back(nextDelay());
        clock.advance(delays.back());
    }
    EXPECT_EQ(delays, (std::vector<Clock::Duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
    EXPECT_EQ(jitterRanges.front(), std::make_pair(0.5, 1.5));
    EXPECT_EQ(states.at(0), S(Case::connecting));
    EXPECT_EQ(states.at(1), S(Case::disconnected));
    EXPECT_EQ(states.at(2), S(Case::connecting));
    waitForState(S(Case::connected));
}

TEST_F(RelayClientTest, IncompatibleRelaysWaitTheLongestAndStayIncompatible) {
    upgrades({412, 500});
    makeClient();
    client->start();
    EXPECT_EQ(nextDelay(), 60s);
    EXPECT_EQ(states.back(), RelayConnectionState::incompatible(ProtocolIncompatibility::appOutdated));
    clock.advance(60s);
    nextDelay();
    EXPECT_EQ(states.back(), RelayConnectionState::incompatible(ProtocolIncompatibility::appOutdated));

    // A relay that names no version is too old.
    relay.control({{"op", "config"}, {"version", nullptr}});
    clock.advance(*clock.nextDeadline() - clock.steadyNow());
    EXPECT_TRUE(runUntil(
        io, [&] { return states.back() == RelayConnectionState::incompatible(ProtocolIncompatibility::relayOutdated); }));
}

TEST_F(RelayClientTest, ReplacedAndRevokedEndTheSession) {
    makeClient();
    client->start();
    waitForState(S(Case::connected));
    relay.control({{"op", "close"}, {"code", 4000}, {"reason", "other session"}});
    waitForState(S(Case::replaced));
    client->start();
    io.poll();
    relay.sync();
    EXPECT_EQ(relay.events("upgrade").size(), 1u);

    // 401 at the handshake: revoked, the outbox emptied.
    upgrades({401});
    makeClient({CommandResult{.commandId = "c1", .finishedAt = "x"}});
    client->start();
    waitForState(S(Case::revoked));
    EXPECT_TRUE(runAwaitable(io, client->queuedCommandResults()).empty());

    // 4001 on an open session.
    makeClient();
    client->start();
    waitForState(S(Case::connected));
    relay.control({{"op", "close"}, {"code", 4001}, {"reason", "revoked"}});
    waitForState(S(Case::revoked));
}

TEST_F(RelayClientTest, DroppedConnectionsAndSilentPongsReconnectSoon) {
    makeClient();
    client->start();
    waitForState(S(Case::connected));
    ::testing::internal::CaptureStderr();
    relay.control({{"op", "terminate"}});
    EXPECT_EQ(nextDelay(), 1s);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[wendro.agent:relayclient] INFO: relay 连接被关闭：1006"), std::string::npos) << err;
    clock.advance(1s);
    waitForState(S(Case::connected));

    // The relay stops answering pings: the ping fails, the session ends, the loop tries again.
    relay.control({{"op", "config"}, {"answerPings", false}});
    clock.advance(30s);
    EXPECT_EQ(nextDelay(), 1s);
    relay.control({{"op", "config"}, {"answerPings", true}});
    clock.advance(1s);
    waitForState(S(Case::connected));
    relay.sync();  // the relay's events come through its output, after the client has seen the session
    EXPECT_EQ(relay.events("connected").size(), 3u);
}

TEST_F(RelayClientTest, AdoptsTheGroupKeyFromTheHello) {
    credentials.pairKey.reset();
    credentials = credentials.withNewOfferKey();
    auto offerPublic = Crypto::x25519PublicKey(*credentials.offerPrivateKey());
    std::string phoneKey = relay.control({{"op", "pair"}, {"agentId", "agent-1"}})["ok"].dump();
    (void)phoneKey;
    phonePaired = false;
    makeClient();
    client->start();
    relay.waitEvents(io, "connected", 1);
    // A command before the hello is dropped unanswered.
    relay.control({{"op", "command"}, {"command", command("early", clock.now())}});
    relay.control(
        {{"op", "hello"}, {"pairId", "pair-9"}, {"keyEnvelope", true}, {"offerPublicKey", Base64URL::encode(offerPublic)}});
    waitForState(S(Case::connected));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(pairIds, std::vector<std::string>{"pair-9"});
    auto held = runAwaitable(io, client->credentials());
    EXPECT_FALSE(held.offerKey);
    EXPECT_EQ(held.pairKeyBytes(), keys[0].root());
    EXPECT_EQ(held.pairId, "pair-9");
    // The phone opens the snapshot sealed under the adopted key.
    auto opened = relay.waitEvents(io, "phoneEvent", 1);
    EXPECT_EQ(opened[0]["opened"]["snapshot"]["seq"], 7);
    EXPECT_TRUE(handled.empty());
    EXPECT_TRUE(framesOfType("ack").empty());

    // The same pair id again, or an empty one, tells nobody.
    relay.control({{"op", "hello"}, {"pairId", "pair-9"}});
    relay.control({{"op", "hello"}, {"pairId", ""}});
    relay.sync();
    io.poll();
    EXPECT_EQ(pairIds.size(), 1u);
}

TEST_F(RelayClientTest, AHelloWithoutAKeyRevokesAndASilentRelayIsDropped) {
    credentials.pairKey.reset();
    credentials = credentials.withNewOfferKey();
    phonePaired = false;
    options.helloTimeout = 10;
    makeClient();
    client->start();
    relay.waitEvents(io, "connected", 1);
    // No hello within the deadline: dropped, and tried again after the back-off.
    EXPECT_TRUE(runUntil(io, [&] { return clock.sleeperCount() == 2; }));  // ping and hello deadline
    clock.advance(10s);
    relay.waitEvents(io, "disconnected", 1);
    EXPECT_EQ(nextDelay(), 1s);
    clock.advance(1s);
    relay.waitEvents(io, "connected", 2);
    ::testing::internal::CaptureStderr();
    relay.control({{"op", "hello"}, {"pairId", "pair-1"}});
    waitForState(S(Case::revoked));
    EXPECT_NE(
        ::testing::internal::GetCapturedStderr().find("ERROR: hello 里没有能解开的组密钥：这份配对是 3.0 之前的，需要重新配对"),
        std::string::npos);
}

TEST_F(RelayClientTest, PhoneCommandsRunOnceWithinTheWindowAndNeverWhenStale) {
    options.pingInterval = 1e6;  // the hour below sends no ping against the one-second pong limit
    makeClient();
    client->start();
    waitForState(S(Case::connected));
    relay.waitEvents(io, "phoneEvent", 1);  // the snapshot

    relay.control({{"op", "command"}, {"command", command("c1", clock.now())}, {"times", 2}});
    auto opened = relay.waitEvents(io, "phoneEvent", 2);
    EXPECT_EQ(opened[1]["opened"]["kind"], "commandResult");
    EXPECT_EQ(opened[1]["opened"]["commandResult"]["commandId"], "c1");
    EXPECT_EQ(opened[1]["opened"]["commandResult"]["ok"], true);
    EXPECT_TRUE(runUntil(io, [&] { return framesOfType("ack").size() == 2; }));
    EXPECT_EQ(framesOfType("ack")[1], json({{"type", "ack"}, {"commandIds", {"c1"}}}));
    EXPECT_EQ(handled, std::vector<std::string>{"c1"});

    // Created more than 600 s before or after the host's clock: acknowledged, logged, not run.
    ::testing::internal::CaptureStderr();
    relay.control({{"op", "command"}, {"command", command("old", clock.now() - 601s)}});
    relay.control({{"op", "command"}, {"command", command("future", clock.now() + 601s)}});
    relay.control({{"op", "command"}, {"command", command("edge", clock.now() - 600s)}});
    EXPECT_TRUE(runUntil(io, [&] { return framesOfType("ack").size() == 5; }));
    EXPECT_TRUE(runUntil(io, [&] { return handled.size() == 2; }));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("拒绝执行：old"), std::string::npos) << err;
    EXPECT_NE(err.find("拒绝执行：future"), std::string::npos);
    EXPECT_EQ(handled, (std::vector<std::string>{"c1", "edge"}));

    // The relay re-delivers c1 an hour later (with the clock still inside c1's window it would
    // be remembered; outside it, its age refuses it).
    clock.advance(3600s);
    relay.control({{"op", "command"}, {"command", command("c1", clock.now() - 3600s)}});
    EXPECT_TRUE(runUntil(io, [&] { return framesOfType("ack").size() == 6; }));
    io.poll();
    EXPECT_EQ(handled.size(), 2u);

    // A seal that does not open: no ack, no run.
    ::testing::internal::CaptureStderr();
    json bad = {{"type", "command"},
                {"command", {{"id", "forged"}, {"agentId", "agent-1"}, {"createdAt", "x"}, {"sealed", "AQID"}}}};
    relay.control({{"op", "send"}, {"text", bad.dump()}});
    relay.control({{"op", "command"}, {"command", command("after", clock.now())}});
    EXPECT_TRUE(runUntil(io, [&] { return framesOfType("ack").size() == 7; }));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("ERROR: 命令解不开，丢弃：forged"), std::string::npos);
    EXPECT_EQ(framesOfType("ack").back()["commandIds"][0], "after");
}

TEST_F(RelayClientTest, HeldResultsFollowTheSnapshotAndPrecedeBufferedEvents) {
    makeClient();
    ::testing::internal::CaptureStderr();
    for (int i = 1; i <= 55; ++i)
        runAwaitable(io, client->deliver(Event::makeCommandResult(
                             CommandResult{.commandId = "r" + std::to_string(i), .ok = true, .finishedAt = "t"})));
    std::string err = ::testing::internal::GetCapturedStderr();
    for (int i = 1; i <= 5; ++i)
        EXPECT_NE(err.find("WARN: outbox 已满（上限 50），丢弃最旧的 commandResult：r" + std::to_string(i) + "\n"),
                  std::string::npos)
            << err;
    EXPECT_EQ(err.find("r6\n"), std::string::npos);
    auto held = runAwaitable(io, client->queuedCommandResults());
    ASSERT_EQ(held.size(), 50u);
    EXPECT_EQ(held.front().commandId, "r6");

    gateSnapshot = true;
    client->start();
    EXPECT_TRUE(runUntil(io, [&] { return snapshotsTaken == 1; }));
    events.send(Event::makeTaskRemoved("t1"));
    events.send(Event::makeTaskRemoved("t2"));
    io.poll();
    snapshotGate.send(1);
    auto opened = relay.waitEvents(io, "phoneEvent", 53);
    ASSERT_EQ(opened.size(), 53u);
    EXPECT_EQ(opened[0]["opened"]["kind"], "snapshot");
    for (int i = 0; i < 50; ++i) EXPECT_EQ(opened[1 + i]["opened"]["commandResult"]["commandId"], "r" + std::to_string(6 + i));
    EXPECT_EQ(opened[51]["opened"]["taskId"], "t1");
    EXPECT_EQ(opened[52]["opened"]["taskId"], "t2");
    EXPECT_TRUE(runAwaitable(io, client->queuedCommandResults()).empty());
}

// An answer that went out is asked after with a ping soon, not at the next keep-alive ping: once
// the relay answered that ping, the answer is known to be read, and no restart gives it again.
TEST_F(RelayClientTest, APingSoonAfterAnAnswerTellsThatTheRelayReadIt) {
    auto answers = std::make_shared<RelayAnswerStore>();
    makeClient({}, nullptr, answers);
    client->start();
    waitForState(S(Case::connected));
    relay.control({{"op", "command"}, {"command", command("c1", clock.now())}});
    ASSERT_TRUE(runUntil(io, [&] { return answers->kept().size() == 1; }));
    EXPECT_TRUE(relay.events("ping").empty());
    clock.advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(options.answerPingDelay)));
    EXPECT_TRUE(runUntil(io, [&] { return answers->kept().empty(); }));
    relay.waitEvents(io, "ping", 1);  // the relay's line of it may come after the pong
    EXPECT_EQ(relay.events("ping").size(), 1u);
}

TEST_F(RelayClientTest, StopKeepsResultsAndAReplacedClientHandsThemOn) {
    makeClient(std::vector<CommandResult>(60, CommandResult{.commandId = "x", .finishedAt = "t"}));
    EXPECT_EQ(runAwaitable(io, client->queuedCommandResults()).size(), 50u);
    gateSnapshot = true;
    client->start();
    EXPECT_TRUE(runUntil(io, [&] { return snapshotsTaken == 1; }));
    runAwaitable(io, client->deliver(Event::makeCommandResult(CommandResult{.commandId = "late", .finishedAt = "t"})));
    runAwaitable(io, client->stop());
    EXPECT_EQ(states.back(), S(Case::disconnected));
    auto count = states.size();
    runAwaitable(io, client->stop());
    EXPECT_EQ(states.size(), count);  // told once
    auto kept = runAwaitable(io, client->queuedCommandResults());
    EXPECT_EQ(kept.size(), 50u);
    EXPECT_EQ(kept.back().commandId, "late");

    auto old = std::move(client);
    gateSnapshot = false;
    makeClient();
    runAwaitable(io, old->handOver(client));
    EXPECT_TRUE(runAwaitable(io, old->queuedCommandResults()).empty());
    runAwaitable(io, old->deliver(Event::makeCommandResult(CommandResult{.commandId = "after-stop", .finishedAt = "t"})));
    auto moved = runAwaitable(io, client->queuedCommandResults());
    ASSERT_EQ(moved.size(), 50u);
    EXPECT_EQ(moved[48].commandId, "late");
    EXPECT_EQ(moved[49].commandId, "after-stop");
}

TEST_F(RelayClientTest, EventsAreSealedPerKindAndNotificationsGetTheAgentName) {
    makeClient();
    client->start();
    waitForState(S(Case::connected));
    relay.waitEvents(io, "phoneEvent", 1);

    Notify early = Notify::taskDone("t1", "done", "body");
    runAwaitable(io, client->deliver(Event::makeNotify(early)));
    Snapshot named{.generatedAt = "2026-12-21T10:00:00Z"};
    named.agents.push_back(AgentInfo{.agentId = "agent-1", .name = "Studio Mac"});
    runAwaitable(io, client->deliver(Event::makeSnapshot(named)));
    runAwaitable(io, client->deliver(Event::makeNotify(early)));
    runAwaitable(io, client->deliver(Event::makeNotify(Notify::taskDone("t2", "done", "body", "Own name"))));
    runAwaitable(io, client->deliver(Event::makeTaskRemoved("gone")));
    auto opened = relay.waitEvents(io, "phoneEvent", 6);
    EXPECT_FALSE(opened[1]["opened"]["notify"].contains("agentName"));
    EXPECT_EQ(opened[3]["opened"]["notify"]["agentName"], "Studio Mac");
    EXPECT_EQ(opened[4]["opened"]["notify"]["agentName"], "Own name");
    auto frames = framesOfType("event");
    EXPECT_EQ(frames.back(), json({{"type", "event"}, {"event", {{"kind", "taskRemoved"}, {"taskId", "gone"}}}}));
}

// A big snapshot is sealed on the sealing thread while the client's executor goes on; the frames
// asked for meanwhile (a result, a phone command's ack and its result, the next host event) wait
// for it and leave in the order they were asked for.
TEST_F(RelayClientTest, FramesAskedForWhileABigSnapshotIsSealedFollowItInOrder) {
    auto pool = std::make_shared<BlockingPool>(1);
    options.sealing = std::make_shared<RelayEventSealing>(pool, 1);
    makeClient();
    client->start();
    waitForState(S(Case::connected));
    relay.waitEvents(io, "phoneEvent", 1);  // the first snapshot, a small one
    // A command answered first: then the session reads the relay. Until it does, what comes is
    // sent by the session's own start, before it reads, and a command would wait for the big
    // snapshot below.
    relay.control({{"op", "command"}, {"command", command("c0", clock.now())}});
    relay.waitEvents(io, "phoneEvent", 2);
    ASSERT_EQ(handled, std::vector<std::string>{"c0"});

    // The sealing thread held until the test lets go.
    struct Hold {
        std::promise<void> release;
        ~Hold() { release.set_value(); }
    };
    auto hold = std::make_unique<Hold>();
    asio::post(pool->executor(), [held = hold->release.get_future().share()] { held.wait(); });
    Snapshot big{.seq = 8, .generatedAt = "2026-12-21T10:00:00Z"};
    for (int i = 0; i < 300; ++i)
        big.tasks.push_back(TaskRecord{
            .id = "t" + std::to_string(i), .agentId = "agent-1", .title = "task", .updatedAt = "2026-12-21T10:00:00Z"});
    ASSERT_TRUE(RelayEventSealing::isBig(Event::makeSnapshot(big)));
    events.send(Event::makeSnapshot(big));
    events.send(Event::makeTaskRemoved("after"));
    testsupport::settle(io);  // the snapshot is in the sealing thread's hands

    bool resultSent = false;
    asio::co_spawn(io,
                   client->deliver(Event::makeCommandResult(CommandResult{.commandId = "r1", .ok = true, .finishedAt = "t"})),
                   [&](std::exception_ptr) { resultSent = true; });
    relay.control({{"op", "command"}, {"command", command("c1", clock.now())}});
    EXPECT_TRUE(runUntil(io, [&] { return handled.size() == 2; }));  // its ack is asked for first
    // The main context is free meanwhile (there a terminal echoes its keystrokes).
    bool echoed = false;
    asio::post(io, [&] { echoed = true; });
    EXPECT_TRUE(runUntil(io, [&] { return echoed; }));
    testsupport::settle(io);
    EXPECT_FALSE(resultSent);

    hold.reset();
    auto opened = relay.waitEvents(io, "phoneEvent", 6);
    ASSERT_EQ(opened.size(), 6u);
    EXPECT_EQ(opened[2]["opened"]["snapshot"]["tasks"].size(), 300u);
    EXPECT_EQ(opened[3]["opened"]["commandResult"]["commandId"], "r1");
    EXPECT_EQ(opened[4]["opened"]["commandResult"]["commandId"], "c1");
    EXPECT_EQ(opened[5]["opened"]["taskId"], "after");
    std::vector<std::string> sent;
    for (auto& frame : relay.events("frame")) {
        auto f = json::parse(frame["text"].get<std::string>());
        if (f["type"] == "ack") sent.push_back("ack " + f["commandIds"][0].get<std::string>());
        if (f["type"] == "event") sent.push_back(f["event"]["kind"].get<std::string>());
    }
    // A command's ack and its result may come in either order; c1's both after the big snapshot.
    for (const char* id : {"ack c0", "ack c1"}) {
        auto ack = std::find(sent.begin(), sent.end(), id);
        ASSERT_NE(ack, sent.end()) << id;
        if (std::string_view(id) == "ack c1") {
            const auto bigOne = std::find(std::find(sent.begin(), sent.end(), "snapshot") + 1, sent.end(), "snapshot");
            EXPECT_GT(ack, bigOne);
        }
        sent.erase(ack);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"snapshot", "commandResult", "snapshot", "commandResult", "commandResult",
                                              "taskRemoved"}));
    EXPECT_TRUE(resultSent);
}

TEST_F(RelayClientTest, AMinimumPhoneProtocolNeedsARecentRelay) {
    options.minClientProtocol = "3.5";
    relay.control({{"op", "config"}, {"version", "3.5"}});
    makeClient();
    ::testing::internal::CaptureStderr();
    client->start();
    EXPECT_EQ(nextDelay(), 60s);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("ERROR: Relay 太旧：要求手机版本的电脑需要 Relay ≥ 3.6"),
              std::string::npos);
    EXPECT_EQ(states.back(), RelayConnectionState::incompatible(ProtocolIncompatibility::relayOutdated));
    relay.control({{"op", "config"}, {"version", "3.6"}});
    clock.advance(60s);
    waitForState(S(Case::connected));
    relay.waitEvents(io, "phoneEvent", 1);  // the snapshot, after the ready frame
    EXPECT_EQ(framesOfType("ready").at(0), json({{"type", "ready"}, {"minClientProtocol", "3.5"}}));
    auto ready = relay.events("frame");
    EXPECT_EQ(ready.at(0)["text"], R"({"minClientProtocol":"3.5","type":"ready"})");
}

// A command dated near the window's far end is remembered until that end, however many
// others come between: the relay cannot have it run twice.
TEST_F(RelayClientTest, ARememberedCommandStaysUntilItsCreationWindowEnds) {
    options.pingInterval = 1e6;  // no ping against the busy relay's one-second pong limit
    makeClient();
    client->start();
    waitForState(S(Case::connected));
    relay.waitEvents(io, "phoneEvent", 1);

    auto first = relay.control({{"op", "command"}, {"command", command("A", clock.now() + 590s)}});
    json others = command("x", clock.now());
    others.erase("id");
    relay.control({{"op", "flood"}, {"count", 205}, {"command", others}});
    EXPECT_TRUE(runUntil(io, [&] { return handled.size() == 206; }));

    clock.advance(607s);
    relay.control({{"op", "command"}, {"command", command("B", clock.now())}});
    relay.control({{"op", "send"}, {"text", json({{"type", "command"}, {"command", first["sealed"]}}).dump()}});
    EXPECT_TRUE(runUntil(io, [&] { return acks() == 208; }));
    io.poll();
    EXPECT_EQ(std::count(handled.begin(), handled.end(), "A"), 1);
    EXPECT_EQ(handled.back(), "B");
    EXPECT_EQ(handled.size(), 207u);
}

TEST_F(RelayClientTest, RememberedCommandsOutliveTheClientThroughTheLedgerFile) {
    testsupport::TempFolder folder;
    const auto file = folder / "relay-commands.json";
    auto ledger = std::make_shared<RelayCommandLedger>(file);
    makeClient({}, ledger);
    client->start();
    waitForState(S(Case::connected));
    relay.waitEvents(io, "phoneEvent", 1);
    auto sent = relay.control({{"op", "command"}, {"command", command("A", clock.now())}});
    EXPECT_TRUE(runUntil(io, [&] { return framesOfType("ack").size() == 1; }));
    EXPECT_TRUE(RelayCommandLedger(file).contains("A", {clock.now(), clock.steadyNow()}));  // on disk before the ack
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0, 0600u);

    // A new daemon: a new ledger read from the same file.
    retire();
    states.clear();
    makeClient({}, std::make_shared<RelayCommandLedger>(file));
    client->start();
    waitForState(S(Case::connected));
    relay.control({{"op", "send"}, {"text", json({{"type", "command"}, {"command", sent["sealed"]}}).dump()}});
    EXPECT_TRUE(runUntil(io, [&] { return framesOfType("ack").size() == 2; }));
    io.poll();
    EXPECT_EQ(handled, std::vector<std::string>{"A"});
    retire();  // its ledger's last write goes to the folder before the folder goes
}

// Outsized values a relay chooses are refused or cut, and the session goes on.
TEST_F(RelayClientTest, OutsizedRelayValuesAreRefusedAndTheSessionGoesOn) {
    options.pingInterval = 1e6;
    credentials.pairId = "pair-1";
    makeClient();
    client->start();
    waitForState(S(Case::connected));
    relay.waitEvents(io, "phoneEvent", 1);

    ::testing::internal::CaptureStderr();
    const std::string longId(1 << 16, 'i');  // 64 times what a log line keeps of it
    json bad = {{"type", "command"},
                {"command", {{"id", longId}, {"agentId", "agent-1"}, {"createdAt", "x"}, {"sealed", "AQID"}}}};
    relay.control({{"op", "send"}, {"text", bad.dump()}, {"times", 25}});
    relay.control({{"op", "hello"}, {"pairId", std::string(20'000, 'p')}, {"times", 20}});
    relay.control({{"op", "command"}, {"command", command("after", clock.now())}});
    EXPECT_TRUE(runUntil(io, [&] { return framesOfType("ack").size() == 1; }));
    std::string err = ::testing::internal::GetCapturedStderr();
    // 20 lines a minute, each with the id cut to about a kilobyte.
    std::size_t lines = 0;
    for (std::size_t at = err.find("命令解不开，丢弃："); at != std::string::npos; at = err.find("命令解不开，丢弃：", at + 1))
        ++lines;
    EXPECT_EQ(lines, 20u);
    EXPECT_LT(err.size(), 40'000u);
    EXPECT_NE(err.find("…（共 65536 字节）"), std::string::npos);
    EXPECT_NE(err.find("relay 给的 pairId 不像 relay 的 id（20000 个字符），不用它："), std::string::npos);
    EXPECT_TRUE(pairIds.empty());
    EXPECT_EQ(handled, std::vector<std::string>{"after"});

    clock.advance(61s);
    ::testing::internal::CaptureStderr();
    relay.control({{"op", "send"}, {"text", bad.dump()}});
    relay.control({{"op", "command"}, {"command", command("later", clock.now())}});
    EXPECT_TRUE(runUntil(io, [&] { return framesOfType("ack").size() == 2; }));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("（此前还有 5 条没记下）"), std::string::npos);

    // The reconnect still sends the pair id it had.
    relay.control({{"op", "terminate"}});
    EXPECT_EQ(nextDelay(), 1s);
    clock.advance(1s);
    waitForState(S(Case::connected));
    relay.sync();
    auto upgrades = relay.events("upgrade");
    ASSERT_EQ(upgrades.size(), 2u);
    EXPECT_EQ(upgrades[1]["headers"]["x-pair-hint"], "pair-1");
}

// A flood of commands while the first ones still run: a few run, a few wait for them, and the
// rest are answered at once with the refusal; the waiting ones run as rooms come free.
TEST_F(RelayClientTest, AFloodBeyondTheRunningAndWaitingRoomsIsRefused) {
    options.maxCommandsRunning = 2;
    options.maxCommandsWaiting = 3;
    gateCommands = true;
    makeClient();
    client->start();
    waitForState(S(Case::connected));
    json flood = command("x", clock.now());
    flood.erase("id");
    relay.control({{"op", "flood"}, {"count", 12}, {"command", flood}});
    auto results = [&] {
        std::map<std::string, int> seen;
        for (auto& e : phoneEvents())
            if (e.value("kind", "") == "commandResult") ++seen[e["commandResult"].value("error", "ok")];
        return seen;
    };
    ASSERT_TRUE(runUntil(io, [&] { return acks() == 12 && results()[RelayClient::busyRefusal] == 7; }));
    EXPECT_EQ(handled.size(), 2u);  // the other three wait
    gateCommands = false;
    for (auto& gate : commandGates) gate->resumeReturning();
    ASSERT_TRUE(runUntil(io, [&] { return results()["ok"] == 5; }));
    EXPECT_EQ(handled.size(), 5u);
    EXPECT_EQ(results(), (std::map<std::string, int>{{"ok", 5}, {RelayClient::busyRefusal, 7}}));
}

// The transport on a thread of its own, as in the daemon: stopping the session while commands
// pour in, or while a ping waits for a socket that drops, ends it cleanly.
class RelayClientNetworkThreadTest : public RelayClientTest {
protected:
    RelayClientNetworkThreadTest() {
        BeastWebSocketTransport::Options o;
        o.handshakeTimeout = 10;
        o.pongTimeout = 30;
        transport = std::make_shared<BeastWebSocketTransport>(net.get_executor(), o);
        netThread = std::thread([this] { net.run(); });
    }
    ~RelayClientNetworkThreadTest() override {
        retire();
        transport.reset();
        guard.reset();
        netThread.join();
    }

    asio::io_context net;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(net);
    std::thread netThread;
};

TEST_F(RelayClientNetworkThreadTest, StopUnderACommandFloodEndsCleanly) {
    json flood = command("x", clock.now());
    flood.erase("id");
    for (int round = 1; round <= 20; ++round) {
        states.clear();
        relay.clearEvents();
        makeClient();
        client->start();
        waitForState(S(Case::connected));
        relay.control({{"op", "flood"}, {"count", 500}, {"command", flood}});
        EXPECT_TRUE(runUntil(io, [&] { return acks() >= 5; })) << "round " << round;
        runAwaitable(io, client->stop());
        EXPECT_EQ(states.back(), S(Case::disconnected)) << "round " << round;
        retire();
    }
}

TEST_F(RelayClientNetworkThreadTest, APendingPingEndsWhenTheSocketDrops) {
    makeClient();
    client->start();
    waitForState(S(Case::connected));
    relay.control({{"op", "config"}, {"answerPings", false}});
    clock.advance(30s);
    relay.waitEvents(io, "ping", 2);  // after the one of the handshake
    relay.control({{"op", "terminate"}});
    EXPECT_EQ(nextDelay(), 1s);
    relay.control({{"op", "config"}, {"answerPings", true}});
    clock.advance(1s);
    waitForState(S(Case::connected));
    clock.advance(30s);
    relay.waitEvents(io, "ping", 4);
    runAwaitable(io, client->stop());
    EXPECT_EQ(states.back(), S(Case::disconnected));
}

}  // namespace
}  // namespace wendro
