#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"
#include "WendroConnectorKit/DispatcherTestSupport.hpp"
#include "WendroConnectorKit/TaskStore/ManagedWorktree.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

// Implements only what the contract requires; everything else is the default.
struct MinimalConnector final : TaskConnector {
    std::vector<std::string> calls;
    ConnectorKind kind() const override { return ConnectorKind::pi; }
    asio::awaitable<ConnectorOutcome> startTask(std::string path, std::string, ImageFiles) override {
        calls.push_back("start " + path);
        co_return ConnectorOutcome{.taskId = "abc"};
    }
    asio::awaitable<ConnectorOutcome> followUp(std::string taskId, std::string, ImageFiles) override {
        calls.push_back("followUp " + taskId);
        co_return ConnectorOutcome{.taskId = taskId};
    }
    asio::awaitable<ConnectorOutcome> answerApproval(std::string taskId, std::string requestId, ApprovalDecision) override {
        calls.push_back("approve " + taskId + " " + requestId);
        co_return ConnectorOutcome{.taskId = taskId, .retainsLiveOwnership = true};
    }
    asio::awaitable<ConnectorOutcome> interrupt(std::string taskId) override { co_return ConnectorOutcome{.taskId = taskId}; }
};

template <class T>
std::string refusal(test::Driver& driver, asio::awaitable<T> op) {
    try {
        if constexpr (std::is_void_v<T>) {
            driver.runVoid(std::move(op));
        } else {
            driver.run(std::move(op));
        }
    } catch (const ConnectorError& e) {
        return e.message();
    }
    return "<no refusal>";
}

TEST(TaskConnector, DefaultsOfTheContract) {
    test::Driver driver;
    MinimalConnector c;
    EXPECT_TRUE(c.ownsAgentProcess());
    EXPECT_EQ(c.taskId("abc"), "pi:abc");
    EXPECT_EQ(refusal(driver, c.startTaskWithModel("/p", "x", {}, ModelSelection{.model = "m"})),
              "这个 agent 不能从手机选模型");
    EXPECT_EQ(refusal(driver, c.startTaskWithModel("/p", "x", {}, ModelSelection{.effort = ""})), "这个 agent 不能从手机选模型")
        << "an empty text is a choice";
    EXPECT_EQ(refusal(driver, c.followUpWithModel("pi:a", "x", {}, ModelSelection{.effort = "high"})),
              "这个 agent 不能从手机换模型");
    EXPECT_EQ(refusal(driver, c.deleteDesktopSession("pi:a")), "这个 Agent 不支持删除电脑端会话");
    EXPECT_EQ(driver.run(c.startTaskWithModel("/p", "x", {}, {})).taskId, "abc");
    EXPECT_EQ(driver.run(c.followUpWithModel("pi:a", "x", {}, {})).taskId, "pi:a");
    EXPECT_EQ(driver.run(c.answerApprovalWithAnswers("pi:a", "r1", ApprovalDecision::allow, ApprovalAnswers{{"q", {"yes"}}})),
              (ConnectorOutcome{.taskId = "pi:a", .retainsLiveOwnership = true}))
        << "the default passes the connector's own outcome on";
    driver.runVoid(c.archiveOnProjectRemoval("pi:a"));
    EXPECT_EQ(c.calls, (std::vector<std::string>{"start /p", "followUp pi:a", "approve pi:a r1"}));
}

TEST(TaskConnector, TaskIdRules) {
    for (const char* none : {"pi", "pi:", ":x", "foo:x", ""}) {
        EXPECT_EQ(connectorKindOfTaskId(none), std::nullopt) << none;
    }
    EXPECT_EQ(connectorKindOfTaskId("pi:x"), ConnectorKind::pi);
    EXPECT_EQ(connectorKindOfTaskId("acp:agent:session"), ConnectorKind::acp);

    for (const char* unsafe : {"../x", "a/b", "-rf", "a..b", "a\nb", "a\x7f"}) {
        EXPECT_FALSE(isSafeSessionId(unsafe)) << unsafe;
        EXPECT_THROW(sessionIdFromTaskId(ConnectorKind::codex, std::string("codex:") + unsafe), ConnectorError);
    }
    EXPECT_TRUE(isSafeSessionId("agent:019a-uuid.v2"));
    EXPECT_EQ(sessionIdFromTaskId(ConnectorKind::acp, "acp:agent:s1"), "agent:s1");

    EXPECT_EQ(CommandDispatcher::qualifiedTaskId(" abc\n", ConnectorKind::pi), "pi:abc");
    EXPECT_EQ(CommandDispatcher::qualifiedTaskId("pi:abc", ConnectorKind::pi), "pi:abc");
    EXPECT_EQ(CommandDispatcher::qualifiedTaskId("claude:abc", ConnectorKind::pi), "pi:claude:abc");
    try {
        CommandDispatcher::qualifiedTaskId("  ", ConnectorKind::pi);
        ADD_FAILURE() << "empty id accepted";
    } catch (const DispatchFailure& failure) {
        EXPECT_EQ(failure.message, "pi 连接器没有返回任务 id");
        EXPECT_TRUE(failure.rejectedByDispatcher);
        EXPECT_EQ(failure.taskId, std::nullopt);
    }
}

TEST(TaskConnector, ProjectFolderErrorAndConnectorErrorEquality) {
    auto denied = projectFolderError(FailureDiagnosis::folderAccessDenied(std::nullopt), "/p");
    EXPECT_EQ(denied.message(), "Wendro 没有权限读取项目目录：/p");
    EXPECT_EQ(denied.diagnosis(), FailureDiagnosis::folderAccessDenied(std::nullopt));
    EXPECT_FALSE(denied.containsPrivateDetail());
    EXPECT_EQ(projectFolderError(FailureDiagnosis::projectMissing(), "/p").message(), "项目目录不存在：/p");
    EXPECT_NE(ConnectorError("x", true), ConnectorError("x", false));
}

TEST(HostServices, ManagedWorktreeJSONAndRefusals) {
    const ManagedWorktree tree{"/wt/a", "/repo", "wendro/a", "main", "abc"};
    const std::string json = ProtocolJSON::encode(tree);
    EXPECT_EQ(json, R"({"baseBranch":"main","baseCommit":"abc","branch":"wendro/a","path":"/wt/a","repository":"/repo"})");
    EXPECT_EQ(ProtocolJSON::decode<ManagedWorktree>(json), tree);
    EXPECT_THROW(ProtocolJSON::decode<ManagedWorktree>(R"({"baseBranch":"main","branch":"b","path":"/p","repository":"/r"})"),
                 DecodingError);
    EXPECT_NE(ConnectorControlRefusal(ConnectorControlRefusal::Reason::busy),
              ConnectorControlRefusal(ConnectorControlRefusal::Reason::unavailable));
}

asio::awaitable<std::optional<SystemPermissionNotice>> slowInspector(std::shared_ptr<test::Gate> gate) {
    co_await gate->pass();
    co_return SystemPermissionNotice{.id = "late"};
}

TEST(CommandDispatcherRoutines, InspectionUnderATimeLimit) {
    test::Driver driver;
    ManualClock clock;
    auto gate = std::make_shared<test::Gate>();
    CommandDispatcher::SystemPermissionInspector inspector = [gate] { return slowInspector(gate); };
    for (double limit : {1.0, -1.0}) {
        auto out = driver.start(CommandDispatcher::inspectSystemPermission(inspector, limit, clock));
        driver.drain();
        if (limit > 0) {
            EXPECT_FALSE(*out);
            clock.advance(std::chrono::seconds(1));
            driver.drain();
        }
        ASSERT_TRUE(*out) << limit;
        EXPECT_EQ(**out, std::nullopt) << "no answer within " << limit;
    }
    gate->open();
    auto quick = driver.run(CommandDispatcher::inspectSystemPermission(inspector, 5, clock));
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->id, "late");
}

}  // namespace
}  // namespace wendro
