// The connector's roads through a DeepSeek Harness web or desktop host: the fake web host of
// tests/fixtures/dsh-web on loopback, reached with its own login secret.
#include "WendroConnectors/Dsh/DshConnector.hpp"

#include "WendroConnectorKit/Network/EventLoopWebSocketTransport.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectors/Dsh/DshConnectorFixture.hpp"
#include "WendroConnectors/Dsh/DshWebCookie.hpp"

#include "Support/FakeDshWeb.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

namespace fs = std::filesystem;

// /proc as it is, with the fake host shown as the desktop app's host when asked.
struct DesktopListing final : DshProcessListing {
    std::int32_t desktopPid = 0;
    std::vector<DshProcessInfo> processes() const override {
        auto all = system.processes();
        for (auto& process : all)
            if (process.pid == desktopPid) process.arguments = {"node", "/opt/app/@deepseek-ai/dsh-desktop-host/lib/index.js"};
        return all;
    }
    std::vector<int> listeningPorts(std::int32_t pid) const override { return system.listeningPorts(pid); }
    SystemDshProcessListing system;
};

class DshConnectorWebTest : public dshtest::DshConnectorFixture {
protected:
    DshConnectorWebTest() : DshConnectorFixture("dsh-web-connector") {}

    void SetUp() override {
        const nlohmann::json sessions = {
            {{"id", "w1"},
             {"cwd", project()},
             {"title", "Desk work"},
             {"running", false},
             {"records",
              {{{"type", "user/message"},
                {"data", {{"source", {{"kind", "user"}}}, {"content", {{{"type", "text"}, {"text", "earlier"}}}}}}}}}}};
        host = std::make_unique<testing::FakeDshWeb>(dshHome(), nlohmann::json{{"sessions", sessions}}.dump());

        DshConnector::Options o = options(DshConnector::Timing{0.05, 30, 60, 30, 5, 3, 0.5});
        o.http = http;
        o.webSocket = std::make_shared<EventLoopWebSocketTransport>(EventLoopWebSocketTransport::local());
        o.listing = listing;
        connector = DshConnector::make(io.get_executor(), std::move(o));
        connector->start();
    }
    void TearDown() override {
        stop([&] {
            testsupport::runUntil(io, [&] {
                host->poll();
                return host->closes >= host->connections;
            });
        });
    }

    // The connector's link to the fake host, found through /proc as the loop finds it.
    void link() {
        run(connector->webLink()->ensureWebLink());
        ASSERT_TRUE(connector->isWebConnected());
    }

    template <class T>
    ConnectorError failure(asio::awaitable<T> work) {
        try {
            run(std::move(work));
        } catch (const ConnectorError& error) {
            return error;
        }
        ADD_FAILURE() << "no ConnectorError";
        return ConnectorError("");
    }
    static std::string text(const JSONValue& call, std::initializer_list<std::string_view> path) {
        const JSONValue* value = call.valueAtPath(path);
        return value && value->stringValue() ? *value->stringValue() : "";
    }

    std::shared_ptr<DshHTTPTransport> http = std::make_shared<URLSessionDshHTTPTransport>(UncachedURLSession::shared());
    std::unique_ptr<testing::FakeDshWeb> host;
    std::shared_ptr<DesktopListing> listing = std::make_shared<DesktopListing>();
};

TEST_F(DshConnectorWebTest, FollowUpsArePromptedThroughTheHostAndTranscriptsPagedFromIt) {
    link();
    ASSERT_TRUE(task("dsh:w1"));
    EXPECT_EQ(task("dsh:w1")->title, "Desk work");
    EXPECT_EQ(task("dsh:w1")->origin, TaskOrigin::desktop);
    EXPECT_TRUE(task("dsh:w1")->controllable);
    EXPECT_EQ(connector->webPort(), host->port);

    // Without the tool service: a plain prompt; the session is busy until its turn starts.
    ConnectorOutcome outcome = run(connector->followUp("dsh:w1", "hello", {}));
    EXPECT_EQ(outcome, (ConnectorOutcome{"dsh:w1", true, true}));
    auto prompts = host->calls("session/prompt");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_TRUE(text(prompts[0], {"args", "request", "requestId"}).starts_with("wendro-")) << prompts[0].serialized();
    EXPECT_FALSE(text(prompts[0], {"args", "request", "requestId"}).starts_with("wendro-tools-"));
    EXPECT_EQ(task("dsh:w1")->status, TaskStatus::running);
    EXPECT_TRUE(store->hasLiveOwner("dsh:w1"));

    // No turn start reported within the expectation: the session is published as it stands.
    ASSERT_TRUE(until([&] { return !connector->isSessionBusy("w1"); }));
    ASSERT_TRUE(until([&] { return !store->hasLiveOwner("dsh:w1"); }));

    // With it: the prompt carries the pipe's block and a "wendro-tools-" id, never the token.
    tools = AgentToolsConfiguration{(root / "bin/dsh").string(), "http://127.0.0.1:4321"};
    run(connector->followUp("dsh:w1", "again", {}));
    prompts = host->calls("session/prompt");
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_TRUE(text(prompts[1], {"args", "request", "requestId"}).starts_with("wendro-tools-"));
    const JSONValue* content = prompts[1].valueAtPath({"args", "request", "content"});
    ASSERT_TRUE(content && content->arrayValue());
    const std::string sent = text(*content->at(0), {"text"});
    EXPECT_TRUE(sent.starts_with("again\n\n<wendro-cli-context>\n")) << sent;
    EXPECT_TRUE(sent.ends_with("</wendro-cli-context>"));
    EXPECT_EQ(sent.find(tokens->token("dsh:w1")), std::string::npos);
    EXPECT_EQ(connector->toolsContextCount(), 1u);

    // An interrupt while the prompt waits for its turn cancels at the host.
    run(connector->interrupt("dsh:w1"));
    ASSERT_EQ(host->calls("session/cancel").size(), 1u);
    EXPECT_EQ(text(host->calls("session/cancel")[0], {"args", "request", "sessionId"}), "w1");

    // The transcript: no log on disk, so a page from the host, user words without the block.
    const auto window = run(connector->sessionLog("dsh:w1", 5));
    std::vector<std::string> users;
    for (const auto& entry : window.entries)
        if (entry.message.role == Message::Role::user) users.push_back(entry.message.text);
    EXPECT_EQ(users.front(), "earlier");
    EXPECT_EQ(users.back(), "again");
    const auto pages = host->calls("session/page");
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.back().valueAtPath({"args", "request", "maxMessages"})->intValue(), 30);
}

TEST_F(DshConnectorWebTest, ApprovalsAndQuestionsTheHostWaitsOnAreAnsweredFromThePhone) {
    link();
    EXPECT_EQ(failure(connector->answerApproval("dsh:w1", "e1", ApprovalDecision::allow)).message(),
              "没有待审批的请求（可能已经处理过了）");

    // A turn that asks for an approval: the phone sees it, and its "allow" goes back to the host.
    run(connector->followUp("dsh:w1", "approve: Bash", {}));
    ASSERT_TRUE(until([&] { return task("dsh:w1")->status == TaskStatus::waitingApproval; }));
    const PendingRequest asked = *task("dsh:w1")->pendingRequest;
    EXPECT_EQ(failure(connector->answerApproval("dsh:w1", "stale", ApprovalDecision::allow)).message(),
              "没有待审批的请求（可能已经处理过了）");
    run(connector->answerApproval("dsh:w1", asked.id, ApprovalDecision::allow));
    const auto results = host->calls("$events/result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(text(results[0], {"args", "eventId"}), asked.id);
    EXPECT_EQ(text(results[0], {"args", "outcome", "value"}), "allowed-once");
    ASSERT_TRUE(until([&] { return task("dsh:w1")->status == TaskStatus::completed; }));
    EXPECT_EQ(task("dsh:w1")->lastMessage, "Ran Bash");

    // Questions: nothing chosen is refused; a follow-up answers them all with its text.
    run(connector->followUp("dsh:w1", "ask: Ship it?", {}));
    ASSERT_TRUE(until([&] { return task("dsh:w1")->status == TaskStatus::waitingInput; }));
    const PendingRequest question = *task("dsh:w1")->pendingRequest;
    ASSERT_TRUE(question.questions);
    EXPECT_EQ(question.questions->front().options.size(), 2u);
    EXPECT_EQ(failure(connector->answerApprovalWithAnswers("dsh:w1", question.id, ApprovalDecision::allow, ApprovalAnswers{}))
                  .message(),
              "请先选一个选项或写下回答");
    run(connector->followUp("dsh:w1", "ship on Monday", {}));
    ASSERT_TRUE(until([&] { return task("dsh:w1")->status == TaskStatus::completed; }));
    EXPECT_EQ(task("dsh:w1")->lastMessage, "Answered: ship on Monday");
    EXPECT_EQ(host->calls("session/prompt").size(), 2u) << "the answer was no prompt";

    EXPECT_EQ(DshConnector::connectorError(DshWebError::remote(std::nullopt, "")).message(), "DeepSeek Harness 网页端出错了");
    EXPECT_TRUE(DshConnector::connectorError(DshWebError::remote("x", "the host's words")).containsPrivateDetail());
    EXPECT_EQ(DshConnector::connectorError(DshWebError::disconnected()).message(), "和 DeepSeek Harness 网页端的连接断开了");
    EXPECT_FALSE(DshConnector::connectorError(DshWebError::disconnected()).containsPrivateDetail());
}

TEST_F(DshConnectorWebTest, APhoneSessionIsHandedToALinkedDesktopHost) {
    listing->desktopPid = host->pid();
    const ConnectorOutcome outcome = run(connector->startTask(project(), "hello", {}));
    const std::string id = outcome.taskId;
    EXPECT_EQ(connector->desktopHandoffCount(), 1u);
    ASSERT_TRUE(until([&] { return task(id) && task(id)->status == TaskStatus::waitingApproval; }));
    link();
    EXPECT_TRUE(connector->webLink()->web()->isDesktopHost);
    run(connector->tick());
    EXPECT_TRUE(host->calls("session/create").empty()) << "not while the embedded agent holds it";
    run(connector->answerApproval(id, task(id)->pendingRequest->id, ApprovalDecision::allow));
    ASSERT_TRUE(until([&] { return !connector->acp()->isSessionLive(id); }));
    ASSERT_TRUE(until([&] { return !host->calls("session/create").empty(); }));
    const auto created = host->calls("session/create");
    EXPECT_EQ(text(created[0], {"args", "request", "sessionId"}), id.substr(4));
    EXPECT_EQ(text(host->calls("workspace/create")[0], {"args", "request", "path"}), project());
    EXPECT_TRUE(until([&] { return connector->desktopHandoffCount() == 0; })) << "the accepted hand-off is done";
}

}  // namespace
}  // namespace wendro
