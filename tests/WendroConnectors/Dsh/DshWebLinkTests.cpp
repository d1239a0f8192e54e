#include "WendroConnectors/Dsh/DshWebLink.hpp"

#include "WendroConnectorKit/Network/EventLoopWebSocketTransport.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectors/Dsh/DshWebTesting.hpp"

#include "Support/FakeDshWeb.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace wendro {
namespace {

using testing::FakeDshWeb;
using testsupport::runAwaitable;
using testsupport::runUntil;

// The connector's side of the link, recording what the link asked of it.
class RecordingOwner final : public DshWebLinkOwner {
public:
    bool allowed = true;
    std::map<std::string, DshLiveState> live;
    int adopted = 0;
    int publishedAll = 0;
    int scans = 0;
    int healthChecks = 0;
    std::vector<std::string> liveSessions;
    std::vector<std::pair<std::string, bool>> sessions;
    std::vector<std::string> settled;
    std::vector<std::string> released;

    bool webLinkAllowed() const override { return allowed; }
    std::map<std::string, DshLiveState>& liveStates() override { return live; }
    void adoptWebSessionList() override { ++adopted; }
    asio::awaitable<void> publishAllSessions() override {
        ++publishedAll;
        co_return;
    }
    asio::awaitable<void> publishLiveSession(std::string sessionId) override {
        liveSessions.push_back(std::move(sessionId));
        co_return;
    }
    asio::awaitable<void> publishSession(std::string sessionId, bool force) override {
        sessions.emplace_back(std::move(sessionId), force);
        co_return;
    }
    asio::awaitable<void> settle(std::string sessionId) override {
        settled.push_back(std::move(sessionId));
        co_return;
    }
    asio::awaitable<void> scanLocalSessions() override {
        ++scans;
        co_return;
    }
    asio::awaitable<void> refreshHealth() override {
        ++healthChecks;
        co_return;
    }
    void releaseLiveOwnership(const std::string& taskId) override { released.push_back(taskId); }

    bool publishedSession(const std::string& id, bool force) const {
        return std::find(sessions.begin(), sessions.end(), std::pair{id, force}) != sessions.end();
    }
};

class DshWebLinkLive : public ::testing::Test {
protected:
    std::shared_ptr<DshWebLink> makeLink(std::string dshHome) {
        DshWebLink::Dependencies deps;
        deps.executor = io.get_executor();
        deps.home = std::move(dshHome);
        deps.http = std::make_shared<URLSessionDshHTTPTransport>(UncachedURLSession::shared());
        deps.webSocket = std::make_shared<EventLoopWebSocketTransport>(EventLoopWebSocketTransport::local());
        deps.listing = std::make_shared<SystemDshProcessListing>();
        deps.loadSecret = [](const std::string& h) { return DshWebCredentials::loadSecret(h); };
        deps.clock = &systemClock();
        deps.timing = {.authRetry = 30, .readyTimeout = 2, .settleGrace = 0.2};
        links.push_back(DshWebLink::make(std::move(deps), owner));
        return links.back();
    }
    // As the connector's stop does: every stream ends, so no reader waits for ever.
    void TearDown() override {
        for (auto& link : links) run(link->disconnectWeb());
        runUntil(io, [&] {
            host.poll();
            return host.closes >= host.connections;
        });
        testsupport::settle(io);
    }
    void waitFor(const std::function<bool()>& condition) {
        ASSERT_TRUE(runUntil(io, [&] {
            host.poll();
            return condition();
        }));
    }
    template <class T>
    T run(asio::awaitable<T> work) {
        return runAwaitable(io, std::move(work));
    }
    const DshLiveState& liveOf(const std::string& id) { return owner->live[id]; }

    asio::io_context io;
    testsupport::TempFolder home{"wendro-dsh-home"};
    FakeDshWeb host{home.str(), R"({"sessions":[{"id":"s1","cwd":"/w/one","title":"One"},{"id":"s2","cwd":"/w/two"}]})"};
    std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
    std::vector<std::shared_ptr<DshWebLink>> links;
};

TEST_F(DshWebLinkLive, LinksToTheHostOfItsHomeAndFollowsATurnAtTheComputer) {
    auto link = makeLink(home.str());
    ::testing::internal::CaptureStderr();
    run(link->ensureWebLink());
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(link->web());
    EXPECT_EQ(link->web()->port(), host.port);
    EXPECT_EQ(link->web()->pid, host.pid());
    EXPECT_EQ(link->web()->clientId, "client-1");
    EXPECT_FALSE(link->web()->isDesktopHost);
    EXPECT_EQ(link->webSessions().size(), 2u);
    EXPECT_TRUE(link->webRunning().empty());
    EXPECT_EQ(owner->adopted, 1);
    EXPECT_EQ(owner->publishedAll, 1);
    EXPECT_EQ(owner->healthChecks, 1);
    EXPECT_FALSE(link->webAuthProblem());
    EXPECT_NE(log.find("connected to dsh web on port " + std::to_string(host.port)), std::string::npos) << log;
    run(link->ensureWebLink());
    waitFor([&] { return host.connections >= 1; });
    EXPECT_EQ(host.connections, 1) << "one link at a time";

    // A turn the user runs at the computer: the host reports it running, the follow stream
    // brings its events, and the end of the turn publishes the session.
    host.command(R"({"run":{"sessionId":"s1","text":"hello"}})");
    waitFor([&] { return liveOf("s1").turnEnd.has_value(); });
    EXPECT_TRUE(link->isFollowing("s1"));
    EXPECT_EQ(liveOf("s1").lastMessage, "Heard: hello");
    EXPECT_FALSE(liveOf("s1").running);
    waitFor([&] { return owner->publishedSession("s1", true) || owner->publishedSession("s1", false); });
    EXPECT_NE(std::find(owner->liveSessions.begin(), owner->liveSessions.end(), "s1"), owner->liveSessions.end());
    waitFor([&] { return link->webRunning().empty(); });
}

TEST_F(DshWebLinkLive, AnApprovalAndAQuestionWaitOnThePhoneAndItsAnswersGoBack) {
    auto link = makeLink(home.str());
    run(link->ensureWebLink());
    ASSERT_TRUE(link->web());
    const auto web = *link->web();

    EXPECT_TRUE(run(web.client->prompt("s2", "wendro-r1", "approve: bash")));
    waitFor([&] { return link->pending().contains("s2"); });
    const DshWaterfall approval = link->pending().at("s2");
    ASSERT_TRUE(std::holds_alternative<DshWaterfall::Approval>(approval.request));
    EXPECT_EQ(std::get<DshWaterfall::Approval>(approval.request).toolName, "bash");
    EXPECT_TRUE(link->isFollowing("s2")) << "a waiting session is followed";
    EXPECT_NE(std::find(owner->liveSessions.begin(), owner->liveSessions.end(), "s2"), owner->liveSessions.end());

    run(link->answerWaterfall(approval, web, true));
    EXPECT_FALSE(link->pending().contains("s2"));
    auto answers = host.calls("$events/result");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].valueAtPath({"args", "outcome"})->serialized(), R"({"kind":"result","value":"allowed-once"})");
    EXPECT_EQ(*answers[0].valueAtPath({"args", "clientId"})->stringValue(), web.clientId);
    waitFor([&] { return liveOf("s2").lastMessage == std::optional<std::string>("Ran bash"); });

    // A question: answered with the client, then dropped the same way.
    EXPECT_TRUE(run(web.client->prompt("s2", "wendro-r2", "ask: which colour?")));
    waitFor([&] { return link->pending().contains("s2"); });
    const DshWaterfall asked = link->pending().at("s2");
    const auto& questions = std::get<DshWaterfall::Questions>(asked.request).questions;
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].options, (std::vector<std::string>{"yes", "no"}));
    run(web.client->answerQuestions(web.clientId, asked.eventId, {{questions[0].id, {"yes"}, std::nullopt}}));
    run(link->dropPending("s2", asked.eventId));
    EXPECT_TRUE(link->pending().empty());
    waitFor([&] { return liveOf("s2").lastMessage == std::optional<std::string>("Answered: yes"); });

    // A request the host cancels (the turn interrupted) leaves the phone too.
    EXPECT_TRUE(run(web.client->prompt("s1", "wendro-r3", "approve: rm")));
    waitFor([&] { return link->pending().contains("s1"); });
    run(web.client->call("session/cancel", JSONValue::object({{"sessionId", "s1"}})));
    waitFor([&] { return !link->pending().contains("s1") && owner->publishedSession("s1", false); });
}

TEST_F(DshWebLinkLive, AnApprovalDecidedAtTheComputerLeavesThePhone) {
    auto link = makeLink(home.str());
    run(link->ensureWebLink());
    ASSERT_TRUE(link->web());
    EXPECT_TRUE(run(link->web()->client->prompt("s1", "wendro-r1", "approve: ls")));
    waitFor([&] { return link->pending().contains("s1") && !liveOf("s1").approvals.empty(); });
    // The desktop app answers it: the follow stream shows the decision.
    const std::string eventId = link->pending().at("s1").eventId;
    host.command(R"({"decide":{"eventId":")" + eventId + R"(","value":"allowed-once"}})");
    waitFor([&] { return !link->pending().contains("s1"); });
    EXPECT_TRUE(host.calls("$events/result").empty());
}

TEST_F(DshWebLinkLive, AStoppedTurnWithoutItsEndSettlesAfterTheGrace) {
    auto link = makeLink(home.str());
    run(link->ensureWebLink());
    ASSERT_TRUE(link->web());
    host.command(R"({"run":{"sessionId":"s1","text":"approve: make"}})");
    waitFor([&] { return liveOf("s1").running && link->pending().contains("s1"); });
    // The host says the session stopped, but no turn end came: wait for it a little.
    host.command(R"({"emit":{"event":"api-session/status","args":["s1",false]}})");
    waitFor([&] { return link->hasSettleTimer("s1"); });
    EXPECT_FALSE(owner->publishedSession("s1", true));
    waitFor([&] { return !owner->settled.empty(); });
    EXPECT_EQ(owner->settled, std::vector<std::string>{"s1"});
    EXPECT_FALSE(link->hasSettleTimer("s1"));

    // Running again within the grace cancels the timer.
    host.command(R"({"emit":{"event":"api-session/status","args":["s1",false]}})");
    waitFor([&] { return link->hasSettleTimer("s1"); });
    host.command(R"({"emit":{"event":"api-session/status","args":["s1",true]}})");
    waitFor([&] { return !link->hasSettleTimer("s1"); });
    EXPECT_TRUE(link->webRunning().contains("s1"));
    EXPECT_EQ(owner->settled.size(), 1u);
}

TEST_F(DshWebLinkLive, TheHostGoingAwayDropsEverythingAndTheDiskTakesOver) {
    auto link = makeLink(home.str());
    run(link->ensureWebLink());
    ASSERT_TRUE(link->web());
    host.command(R"({"run":{"sessionId":"s1","text":"approve: x"}})");
    waitFor([&] { return link->pending().contains("s1") && liveOf("s1").running; });
    link->claimed().insert("dsh:s1");
    link->expecting()["s2"] = DshTime{};

    ::testing::internal::CaptureStderr();
    host.command(R"({"close":1001})");
    waitFor([&] { return !link->web() && owner->scans == 1; });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(link->pending().empty());
    EXPECT_TRUE(link->webSessions().empty());
    EXPECT_TRUE(link->expecting().empty());
    EXPECT_FALSE(link->isFollowing("s1"));
    EXPECT_FALSE(liveOf("s1").running) << "live states stay, not running";
    EXPECT_EQ(owner->released, std::vector<std::string>{"dsh:s1"});
    EXPECT_NE(log.find("dsh web connection closed"), std::string::npos) << log;

    // It comes back: a new link under a new generation.
    run(link->ensureWebLink());
    ASSERT_TRUE(link->web());
    EXPECT_EQ(link->web()->generation, 2u);

    // A stop drops it without a rescan.
    run(link->disconnectWeb());
    EXPECT_FALSE(link->web());
    EXPECT_EQ(owner->scans, 1);
}

// The connector can let go of a linked link without disconnecting it first: its end closes the
// connection on its own once the link is gone.
TEST_F(DshWebLinkLive, ALinkDroppedWhileLinkedClosesItsConnection) {
    auto link = makeLink(home.str());
    run(link->ensureWebLink());
    ASSERT_TRUE(link->web());
    waitFor([&] { return host.connections >= 1; });
    links.clear();
    link.reset();
    waitFor([&] { return host.closes >= host.connections; });
}

TEST_F(DshWebLinkLive, NoHostAMissingSecretAndARefusedLogin) {
    testsupport::TempFolder elsewhere{"wendro-dsh-other"};
    auto lonely = makeLink(elsewhere.str());
    run(lonely->ensureWebLink());
    EXPECT_FALSE(lonely->web());
    EXPECT_FALSE(lonely->webAuthProblem()) << "no host is no problem";
    EXPECT_FALSE(lonely->nextConnectAttempt());

    const auto credentials = home / ".credentials.yaml";
    std::filesystem::rename(credentials, home / "kept.yaml");
    auto link = makeLink(home.str());
    run(link->ensureWebLink());
    EXPECT_FALSE(link->web());
    EXPECT_EQ(link->webAuthProblem(), std::string(DshWebLink::secretProblem));
    EXPECT_TRUE(link->nextConnectAttempt());

    // Another key than the host's: it refuses the login.
    std::ofstream(credentials) << "client-connection/browser-session:\n  payload:\n    secret: "
                                  "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n";
    run(link->ensureWebLink());
    EXPECT_FALSE(link->web());
    EXPECT_EQ(link->webAuthProblem(), std::string(DshWebLink::refusedProblem));

    std::filesystem::rename(home / "kept.yaml", credentials);
    run(link->ensureWebLink());
    EXPECT_TRUE(link->web());
    EXPECT_FALSE(link->webAuthProblem());
}

TEST_F(DshWebLinkLive, AHostThatNeverSaysReadyIsNotLinked) {
    host.command(R"({"silentReady":true})");
    auto link = makeLink(home.str());
    run(link->ensureWebLink());
    EXPECT_FALSE(link->web());
    waitFor([&] { return host.connections == 1 && host.closes == 1; });
    EXPECT_FALSE(link->webAuthProblem());
}

TEST_F(DshWebLinkLive, NotLinkedWhileTheConnectorIsNotRunning) {
    owner->allowed = false;
    auto link = makeLink(home.str());
    run(link->ensureWebLink());
    EXPECT_FALSE(link->web());
    EXPECT_EQ(host.connections, 0);
}

}  // namespace
}  // namespace wendro
