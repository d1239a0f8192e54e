#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/DispatcherTestSupport.hpp"
#include "WendroConnectorKit/PlatformTestSupport.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <sys/stat.h>

namespace wendro {
namespace {

using test::Driver;
using test::FakeConnector;
using test::FakeStore;
using test::Gate;

std::string jsonCommand(const std::string& id, const std::string& kind, const std::string& payload,
                        const std::string& agent = "host-1") {
    return R"({"id":")" + id + R"(","createdAt":"2026-01-01T00:00:00Z","agentId":")" + agent + R"(","kind":")" + kind +
           R"(",")" + kind + R"(":)" + payload + "}";
}

class DispatcherTest : public ::testing::Test {
protected:
    Driver driver;
    ManualClock clock;
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::map<ConnectorKind, std::shared_ptr<FakeConnector>> fakes;
    std::shared_ptr<test::FakeReader> codexReader = std::make_shared<test::FakeReader>(ConnectorKind::codex);
    CommandDispatcher::Services services;
    std::shared_ptr<CommandDispatcher> dispatcher;

    void SetUp() override {
        for (auto kind :
             {ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::pi, ConnectorKind::hermes, ConnectorKind::acp}) {
            fakes[kind] = std::make_shared<FakeConnector>(kind);
        }
    }

    CommandDispatcher& make(CommandDispatcher::Options options = {}) {
        options.clock = &clock;
        options.capabilities = test::builtInCapabilities();
        std::vector<std::shared_ptr<TaskConnector>> list;
        for (auto& [kind, fake] : fakes) list.push_back(fake);
        dispatcher = CommandDispatcher::create(driver.io.get_executor(), store, list, {codexReader}, services,
                                               std::move(options));
        return *dispatcher;
    }

    std::shared_ptr<std::optional<CommandResult>> start(const std::string& json) {
        if (!dispatcher) make();
        return driver.start(dispatcher->dispatch(test::commandFromJSON(json)));
    }

    CommandResult send(const std::string& json) {
        auto out = start(json);
        driver.drain();
        if (!*out) throw std::runtime_error("command still running");
        return **out;
    }

    std::string error(const std::string& json) { return send(json).error.value_or("<ok>"); }

    std::string finishedAt() { return ProtocolJSON::timestamp(clock.now()); }
};

TEST_F(DispatcherTest, IsNotBuiltWithoutItsStoreOrClock) {
    const auto executor = driver.io.get_executor();
    EXPECT_THROW(CommandDispatcher::create(executor, store, {}, {}, {}, {}), std::invalid_argument);
    EXPECT_THROW(CommandDispatcher::create(executor, nullptr, {}, {}, {}, {.clock = &clock}), std::invalid_argument);
}

TEST_F(DispatcherTest, CommandForAnotherHostIsRefusedAndNotRemembered) {
    const auto json = jsonCommand("c1", "followUp", R"({"taskId":"codex:t1","prompt":"hi"})", "other-host");
    for (int round = 0; round < 2; ++round) {
        auto result = send(json);
        EXPECT_EQ(ProtocolJSON::encode(result), R"({"commandId":"c1","error":"命令的目标电脑不是本机","finishedAt":")" +
                                                    finishedAt() + R"(","ok":false,"taskId":"codex:t1"})");
    }
    EXPECT_EQ(driver.run(dispatcher->rememberedCommandCount()), 0u);
    EXPECT_TRUE(fakes[ConnectorKind::codex]->calls.empty());
}

TEST_F(DispatcherTest, DuplicateCommandRunsOnceAndBothGetTheFirstResult) {
    auto gate = std::make_shared<Gate>();
    fakes[ConnectorKind::codex]->gate = gate;
    fakes[ConnectorKind::codex]->outcome.taskId = " abc\n";
    const auto json = jsonCommand("c1", "startTask", R"({"source":"codex","projectPath":"/","prompt":"hi"})");
    auto first = start(json);
    driver.drain();
    clock.advance(std::chrono::seconds(5));
    auto second = start(json);
    driver.drain();
    EXPECT_FALSE(*first);
    EXPECT_FALSE(*second);
    gate->open();
    driver.drain();
    ASSERT_TRUE(*first && *second);
    EXPECT_EQ(**first, **second);
    EXPECT_EQ(ProtocolJSON::encode(**first),
              R"({"commandId":"c1","finishedAt":")" + finishedAt() + R"(","ok":true,"taskId":"codex:abc"})");
    EXPECT_EQ(fakes[ConnectorKind::codex]->calls.size(), 1u);
    // Not retained: taken and released at once; the turn counts as the host's own.
    EXPECT_EQ(store->ownershipLog, (std::vector<std::string>{"take codex:abc", "release codex:abc"}));
    EXPECT_EQ(store->turnMarks, (std::vector<std::pair<std::string, std::int64_t>>{{"codex:abc", 0}}));
    // A repeat after the end is answered from memory.
    EXPECT_EQ(send(json), **first);
    EXPECT_EQ(fakes[ConnectorKind::codex]->calls.size(), 1u);
}

TEST_F(DispatcherTest, RemembersTwoHundredFinishedCommandsButNeverForgetsRunningOnes) {
    make();
    for (int i = 0; i <= 200; ++i) {
        send(jsonCommand("r" + std::to_string(i), "removeProject", R"({"projectPath":"/nope"})"));
    }
    EXPECT_EQ(driver.run(dispatcher->rememberedCommandCount()), 200u);
    store->projects["/nope"] = "/nope";
    EXPECT_TRUE(send(jsonCommand("r0", "removeProject", R"({"projectPath":"/nope"})")).ok) << "r0 ran again";
    EXPECT_FALSE(send(jsonCommand("r200", "removeProject", R"({"projectPath":"/nope"})")).ok) << "r200 remembered";

    auto gate = std::make_shared<Gate>();
    fakes[ConnectorKind::codex]->gate = gate;
    store->addTask("codex:t");
    auto other = CommandDispatcher::create(driver.io.get_executor(), store, {fakes[ConnectorKind::codex]}, {}, {},
                                           {.clock = &clock});
    std::vector<std::shared_ptr<std::optional<CommandResult>>> running;
    for (int i = 0; i < 201; ++i) {
        running.push_back(driver.start(other->dispatch(
            test::commandFromJSON(jsonCommand("i" + std::to_string(i), "interrupt", R"({"taskId":"codex:t"})")))));
    }
    driver.drain();
    EXPECT_EQ(driver.run(other->rememberedCommandCount()), 201u);
    gate->open();
    driver.drain();
    EXPECT_EQ(driver.run(other->rememberedCommandCount()), 200u);
    EXPECT_TRUE(running.back()->value().ok);
}

TEST_F(DispatcherTest, LongErrorIsCutForThePhoneWhileTheLogKeepsIt) {
    store->addTask("codex:t");
    std::string text;
    for (int i = 0; i < 250; ++i) text += (i % 2 ? "错" : "e");
    fakes[ConnectorKind::codex]->failure = std::make_exception_ptr(
        ConnectorError(text, false, FailureDiagnosis::usageLimit("2026-01-02T00:00:00Z")));
    testing::internal::CaptureStderr();
    auto result = send(jsonCommand("c1", "approve", R"({"taskId":"codex:t","requestId":"r1","decision":"allow"})"));
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(*result.error, std::string(UnicodeText::characterPrefix(text, 200)));
    EXPECT_EQ(UnicodeText::characterCount(*result.error), 200u);
    EXPECT_NE(logged.find("[wendro.agent:dispatcher] ERROR: 命令 c1 失败：" + text + "\n"), std::string::npos);
    EXPECT_EQ(result.taskId, "codex:t");
    EXPECT_EQ(result.diagnosis, FailureDiagnosis::usageLimit("2026-01-02T00:00:00Z"));
    EXPECT_TRUE(store->owners.empty());

    fakes[ConnectorKind::codex]->failure = std::make_exception_ptr(ConnectorError("git 说：secret-branch", true));
    testing::internal::CaptureStderr();
    result = send(jsonCommand("c2", "interrupt", R"({"taskId":"codex:t"})"));
    const std::string hidden = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.error, "git 说：secret-branch");
    EXPECT_NE(hidden.find("命令 c2 失败：<private>"), std::string::npos) << hidden;
}

TEST_F(DispatcherTest, AnswersAndInterruptsSettleOwnershipFromTheConnectorsOutcome) {
    store->addTask("codex:t");
    auto& codex = *fakes[ConnectorKind::codex];
    const auto approve = R"({"taskId":"codex:t","requestId":"#1","decision":"allow"})";

    EXPECT_TRUE(send(jsonCommand("a1", "approve", approve)).ok);
    EXPECT_TRUE(store->owners.empty()) << "an outcome without retention releases the task";

    codex.taskOutcome = ConnectorOutcome{.taskId = "t", .retainsLiveOwnership = true, .runsUnderWendro = true};
    auto answered = send(jsonCommand("a2", "approve", approve));
    EXPECT_TRUE(answered.ok);
    EXPECT_EQ(answered.taskId, "codex:t") << "a bare native id is qualified";
    EXPECT_EQ(store->owners, (std::multiset<std::string>{"codex:t"})) << "the connector keeps driving the task";

    store->owners.clear();
    codex.taskOutcome->taskId = "codex:u";
    store->ownershipLog.clear();
    EXPECT_TRUE(send(jsonCommand("i1", "interrupt", R"({"taskId":"codex:t"})")).ok);
    EXPECT_EQ(store->owners, (std::multiset<std::string>{"codex:u"}));
    EXPECT_EQ(store->ownershipLog, (std::vector<std::string>{"take codex:t", "take codex:u", "release codex:t"}));

    store->owners.clear();
    codex.taskOutcome->taskId = " ";
    EXPECT_EQ(error(jsonCommand("i2", "interrupt", R"({"taskId":"codex:t"})")), "codex 连接器没有返回任务 id");
    EXPECT_TRUE(store->owners.empty());
}

TEST_F(DispatcherTest, AFailedCommandReleasesOnlyTheOwnershipItTook) {
    store->addTask("codex:t");
    auto& codex = *fakes[ConnectorKind::codex];
    codex.failure = std::make_exception_ptr(ConnectorError("审批请求 #99 已失效"));
    const auto stale = R"({"taskId":"codex:t","requestId":"#99","decision":"allow"})";

    EXPECT_FALSE(send(jsonCommand("a1", "approve", stale)).ok);
    EXPECT_TRUE(store->owners.empty()) << "the command's own ownership goes with it";

    // The connector drives the task and owns it without a token.
    store->owners.insert("codex:t");
    store->ownershipLog.clear();
    EXPECT_FALSE(send(jsonCommand("a2", "approve", stale)).ok);
    EXPECT_EQ(store->owners, (std::multiset<std::string>{"codex:t"}));
    EXPECT_EQ(store->ownershipLog, (std::vector<std::string>{"take codex:t"}));
}

TEST_F(DispatcherTest, RestartsExcludeEachOtherWhileBusy) {
    auto restarter = std::make_shared<test::FakeRestarter>();
    services.restarter = restarter;
    make();
    Command noId = Command::make(Command::RestartConnector{.connector = ConnectorKind::acp}, "t", "a", "host-1");
    EXPECT_EQ(driver.run(dispatcher->dispatch(noId)).error, "本机没有这个 ACP agent：");
    EXPECT_EQ(error(jsonCommand("b", "restartConnector", R"({"connector":"acp","connectorId":"gone"})")),
              "本机没有这个 ACP agent：gone");
    restarter->gate = std::make_shared<Gate>();
    auto first = start(jsonCommand("c1", "restartConnector", R"({"connector":"claude"})"));
    driver.drain();
    EXPECT_EQ(error(jsonCommand("c2", "restartConnector", R"({"connector":"claude"})")), "这个 Agent 正在启动或停止，稍后再试");
    EXPECT_EQ(error(jsonCommand("c3", "setConnectorEnabled", R"({"connector":"claude","enabled":false})")),
              "这个 Agent 正在启动或停止，稍后再试");
    EXPECT_TRUE(store->enableCalls.empty());
    auto other = start(jsonCommand("c4", "restartConnector", R"({"connector":"codex"})"));
    driver.drain();
    EXPECT_EQ(restarter->restarts.size(), 2u) << "another connector proceeds";
    restarter->gate->open();
    driver.drain();
    EXPECT_TRUE(first->value().ok);
    EXPECT_TRUE(other->value().ok);
    EXPECT_EQ(error(jsonCommand("c5", "restartConnector", R"({"connector":"claude"})")), "<ok>");

    restarter->failure = std::make_exception_ptr(ConnectorControlRefusal(ConnectorControlRefusal::Reason::unavailable));
    EXPECT_EQ(error(jsonCommand("c6", "restartConnector", R"({"connector":"claude"})")),
              "电脑还没准备好或正在退出，Agent 没有重新启用");
    restarter->failure = std::make_exception_ptr(ConnectorControlRefusal(ConnectorControlRefusal::Reason::busy));
    EXPECT_EQ(error(jsonCommand("c7", "restartConnector", R"({"connector":"claude"})")), "这个 Agent 正在启动或停止，稍后再试");
    restarter->failure = nullptr;
    restarter->inProgress = true;
    EXPECT_EQ(error(jsonCommand("c8", "setConnectorEnabled", R"({"connector":"pi","enabled":false})")),
              "这个 Agent 正在启动或停止，稍后再试");
    restarter->inProgress = false;
    EXPECT_TRUE(send(jsonCommand("c9", "setConnectorEnabled", R"({"connector":"pi","enabled":false})")).ok);
    EXPECT_EQ(store->enableCalls, (std::vector<std::string>{"c9"}));
    // A store that fails still answers, and the connector is free again afterwards.
    store->failEnable = true;
    EXPECT_FALSE(send(jsonCommand("c10", "setConnectorEnabled", R"({"connector":"pi","enabled":true})")).ok);
    store->failEnable = false;
    EXPECT_TRUE(send(jsonCommand("c11", "setConnectorEnabled", R"({"connector":"pi","enabled":true})")).ok);
}

TEST_F(DispatcherTest, ApprovalDuringDeleteIsRefusedAndDeleteWaitsForApprovals) {
    store->addTask("claude:abc");
    auto gate = std::make_shared<Gate>();
    auto& claude = *fakes[ConnectorKind::claude];
    claude.gate = gate;
    auto deletion = start(jsonCommand("d1", "deleteTask", R"({"taskId":"claude:abc"})"));
    driver.drain();
    const auto approve = R"({"taskId":"claude:abc","requestId":"r","decision":"deny"})";
    auto refused = send(jsonCommand("a1", "approve", approve));
    EXPECT_EQ(refused.error, "这个会话正在删除");
    EXPECT_EQ(refused.taskId, "claude:abc");
    EXPECT_EQ(claude.calls, (std::vector<std::string>{"delete claude:abc"}));
    gate->open();
    driver.drain();
    EXPECT_TRUE(deletion->value().ok);
    EXPECT_TRUE(store->hidden.contains("claude:abc"));
    EXPECT_TRUE(send(jsonCommand("d2", "deleteTask", R"({"taskId":"claude:abc"})")).ok) << "already deleted";

    store->addTask("claude:xyz");
    auto held = std::make_shared<Gate>();
    claude.gate = held;
    auto approval = start(jsonCommand("a2", "approve", R"({"taskId":"claude:xyz","requestId":"r","decision":"allow"})"));
    driver.drain();
    EXPECT_EQ(error(jsonCommand("d3", "deleteTask", R"({"taskId":"claude:xyz"})")), "会话还在进行中，等它停下来再删除");
    held->open();
    driver.drain();
    EXPECT_TRUE(approval->value().ok);
    EXPECT_TRUE(send(jsonCommand("d4", "deleteTask", R"({"taskId":"claude:xyz"})")).ok);
}

// A task only the host keeps has no session of its agent's to delete: deleted without asking the
// agent, whichever agent it is. One the agent recorded is the agent's to delete, or to refuse.
TEST_F(DispatcherTest, ATaskOnlyTheHostKeepsIsDeletedWithoutItsAgent) {
    store->addTask("pi:failed", TaskStatus::failed);
    store->addTask("claude:failed", TaskStatus::failed);
    store->keptByHost = {"pi:failed", "claude:failed"};
    store->addTask("pi:recorded", TaskStatus::failed);
    EXPECT_TRUE(send(jsonCommand("d1", "deleteTask", R"({"taskId":"pi:failed"})")).ok);
    EXPECT_TRUE(send(jsonCommand("d2", "deleteTask", R"({"taskId":"claude:failed"})")).ok);
    EXPECT_EQ(store->hideOrder, (std::vector<std::string>{"pi:failed", "claude:failed"}));
    EXPECT_TRUE(fakes[ConnectorKind::claude]->calls.empty());
    EXPECT_EQ(error(jsonCommand("d3", "deleteTask", R"({"taskId":"pi:recorded"})")), "这个 Agent 不支持删除电脑端会话");
    EXPECT_FALSE(store->hidden.contains("pi:recorded"));
}

TEST_F(DispatcherTest, MergeRefusesWhileASiblingWaitsThenHidesAndArchives) {
    auto worktrees = std::make_shared<test::FakeWorktrees>();
    services.worktrees = worktrees;
    make();
    const ManagedWorktree tree{"/wt/one", "/repo", "wendro/one", "main", "abc123"};
    worktrees->managed["/wt/one"] = tree;
    store->addTask("codex:a", TaskStatus::completed, "/repo").worktreePath = "/wt/one";
    store->addTask("claude:b", TaskStatus::waitingApproval, "/wt/one");
    const auto merge = jsonCommand("m1", "mergeWorktree", R"({"taskId":"codex:a"})");
    EXPECT_EQ(error(merge), "会话还在进行中，等它停下来再合并");
    store->tasks["claude:b"].status = TaskStatus::idle;

    worktrees->outcome = WorktreeMergeOutcome::mergedButKept;
    EXPECT_EQ(error(jsonCommand("m2", "mergeWorktree", R"({"taskId":"codex:a"})")),
              "已经合并到 main，但 worktree 里又有新的改动，没有删除；可以再合并一次");
    worktrees->outcome = WorktreeMergeOutcome::merged;

    worktrees->mergeGate = std::make_shared<Gate>();
    auto merging = start(jsonCommand("m3", "mergeWorktree", R"({"taskId":"codex:a"})"));
    driver.drain();
    EXPECT_EQ(error(jsonCommand("m4", "mergeWorktree", R"({"taskId":"claude:b"})")), "这个会话正在合并");
    EXPECT_EQ(error(jsonCommand("i1", "interrupt", R"({"taskId":"claude:b"})")), "这个会话正在合并");
    EXPECT_EQ(error(jsonCommand("s1", "startTask", R"({"source":"codex","projectPath":"/wt/one/sub","prompt":"x"})")),
              "这个会话正在合并");
    worktrees->mergeGate->open();
    driver.drain();
    ASSERT_TRUE(merging->value().ok);
    EXPECT_EQ(store->hideOrder, (std::vector<std::string>{"claude:b", "codex:a"}));
    EXPECT_EQ(fakes[ConnectorKind::claude]->calls, (std::vector<std::string>{"archive claude:b"}));
    EXPECT_EQ(fakes[ConnectorKind::codex]->calls, (std::vector<std::string>{"archive codex:a"}));
    EXPECT_TRUE(send(jsonCommand("m5", "mergeWorktree", R"({"taskId":"codex:a"})")).ok) << "hidden: done already";
}

TEST_F(DispatcherTest, RefusalTexts) {
    store->addTask("codex:t");
    store->addTask("pi:t");
    store->addTask("codex:out").outsideProject = true;
    store->registry.setEnabled(ConnectorKind::hermes, false);
    fakes.erase(ConnectorKind::claude);
    make();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {jsonCommand("1", "startTask", R"({"source":"claude","projectPath":"/","prompt":"x"})"), "本机没有 claude 连接器"},
        {jsonCommand("2", "startTask", R"({"source":"hermes","projectPath":"/","prompt":"x"})"), "hermes 连接器已停用"},
        {jsonCommand("3", "startTask", R"({"source":"codex","projectPath":"/","prompt":"x","model":"gpt-5"})"),
         "这个 agent 不能从手机选模型"},
        {jsonCommand("4", "startTask", R"({"source":"pi","projectPath":"/","prompt":"x","autoApprove":false})"),
         "这个 agent 不支持自动批准"},
        {jsonCommand("5", "startTask", R"({"source":"codex","projectPath":"/x","prompt":"x","autoApprove":true})"),
         "不在项目中的会话不能开自动批准"},
        {jsonCommand("7", "startTask", R"({"source":"codex","projectPath":"/","prompt":"x","worktree":true})"),
         "这台电脑不支持为任务单独建 worktree"},
        {jsonCommand(
             "8", "startTask",
             R"({"source":"pi","projectPath":"/","prompt":"x","attachments":[{"artifactId":"a","contentType":"image/png","size":1}]})"),
         "这个 Agent 暂不支持发图"},
        {jsonCommand(
             "9", "startTask",
             R"({"source":"codex","projectPath":"/","prompt":"x","attachments":[{"artifactId":"a","contentType":"image/png","size":1}]})"),
         "本机无法接收图片"},
        {jsonCommand("10", "startTask", R"({"source":"codex","projectPath":"/","prompt":"x","newProject":"p"})"),
         "这台电脑没有设置新项目的存放目录"},
        {jsonCommand("11", "startTask",
                     R"({"source":"codex","projectPath":"/","prompt":"x","newProject":"p","newProjectParent":"rel"})"),
         "新项目的位置必须是完整路径：rel"},
        {jsonCommand("12", "followUp", R"({"taskId":"codex:gone","prompt":"x"})"), "本机没有这个任务：codex:gone"},
        {jsonCommand("13", "interrupt", R"({"taskId":"nokind"})"), "无法识别的任务 id：nokind"},
        {jsonCommand("14", "interrupt", R"({"taskId":"codex:../../etc"})"), "无法识别的任务 id：codex:../../etc"},
        {jsonCommand("15", "fetchMessages", R"({"taskId":"codex:-rf"})"), "无法识别的任务 id：codex:-rf"},
        {jsonCommand("16", "fetchMessages", R"({"taskId":"codex:unknown"})"), "本机没有这个任务：codex:unknown"},
        {jsonCommand("17", "fetchMessages", R"({"taskId":"pi:t"})"), "本机读不了 pi 的对话记录"},
        {jsonCommand("18", "fetchFile", R"({"taskId":"codex:t","messageId":"m","path":"/a.png"})"), "本机无法取回文件"},
        {jsonCommand("19", "fetchChanges", R"({"taskId":"codex:out"})"), "这个会话不在项目中，没有可看的改动"},
        {jsonCommand("20", "fetchChanges", R"({"taskId":"codex:t"})"), "本机无法读取改动"},
        {jsonCommand("21", "mergeWorktree", R"({"taskId":"codex:t"})"), "这个会话不是从手机开的 worktree，没法合并"},
        {jsonCommand("22", "deleteTask", R"({"taskId":"pi:t"})"), "这个 Agent 不支持删除电脑端会话"},
        {jsonCommand("23", "deleteTask", R"({"taskId":"codex:none"})"), "本机没有这个会话"},
        {jsonCommand("24", "remoteControl", R"({"enabled":true})"), "这台电脑不支持远程操作"},
        {jsonCommand("25", "restartConnector", R"({"connector":"codex"})"), "这台电脑不支持重启 Agent"},
        {jsonCommand("26", "removeProject", R"({"projectPath":"/p"})"), "本机没有这个项目"},
        {jsonCommand("27", "followUp", R"({"taskId":"pi:t","prompt":"x","autoApprove":true})"), "这个 agent 不支持自动批准"},
        {jsonCommand("28", "followUp", R"({"taskId":"codex:out","prompt":"x","autoApprove":true})"),
         "不在项目中的会话不能开自动批准"},
        {jsonCommand("29", "followUp", R"({"taskId":"codex:t","prompt":"x","model":"m"})"), "这个 agent 不能从手机换模型"},
    };
    for (const auto& [json, text] : cases) {
        EXPECT_EQ(error(json), text) << json;
    }
    fakes[ConnectorKind::codex]->outcome.taskId = "  ";
    EXPECT_EQ(error(jsonCommand("31", "startTask", R"({"source":"codex","projectPath":"/","prompt":"x"})")),
              "codex 连接器没有返回任务 id");
    EXPECT_TRUE(fakes[ConnectorKind::codex]->calls.size() == 1) << "no refused command reached the connector";

    Command parentOnly = Command::make(
        Command::StartTask{.source = TaskSource::codex, .projectPath = "/", .prompt = "x", .newProjectParent = "/tmp"}, "t",
        "6", "host-1");
    EXPECT_EQ(driver.run(dispatcher->dispatch(parentOnly)).error, "newProjectParent 只能和 newProject 一起用");
    Command acpWithoutAgent = Command::make(Command::StartTask{.source = TaskSource::acp, .projectPath = "/", .prompt = "x"},
                                            "t", "30", "host-1");
    EXPECT_EQ(driver.run(dispatcher->dispatch(acpWithoutAgent)).error, "ACP 任务缺少 connectorId");
}

TEST_F(DispatcherTest, FailedStartRemovesTheNewProjectFolderItMade) {
    testsupport::TempFolder root;
    store->root = root.str();
    fakes[ConnectorKind::codex]->failure = std::make_exception_ptr(ConnectorError("启动失败"));
    const auto json = [](const std::string& id) {
        return jsonCommand(id, "startTask", R"({"source":"codex","projectPath":"","prompt":"x","newProject":" demo "})");
    };
    EXPECT_EQ(error(json("n1")), "启动失败");
    EXPECT_FALSE(std::filesystem::exists(root / "demo"));
    fakes[ConnectorKind::codex]->failure = nullptr;
    auto result = send(json("n2"));
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_TRUE(std::filesystem::is_directory(root / "demo"));
    EXPECT_EQ(fakes[ConnectorKind::codex]->workingFolders.back(), root / "demo");
    EXPECT_EQ(error(json("n3")), "「demo」已经存在了，请直接从项目列表里选它");
    EXPECT_EQ(error(jsonCommand("n4", "startTask", R"({"source":"codex","projectPath":"","prompt":"x","newProject":".x"})")),
              "项目名「.x」不能用：只能是一层文件夹名，不能含 / \\ :，也不能以 . 开头");
}

TEST_F(DispatcherTest, StartInAWorktreeRemovesItWhenTheConnectorFails) {
    auto worktrees = std::make_shared<test::FakeWorktrees>();
    worktrees->creation = WorktreeCreation{"/wt/new", {"/wt/new", "/repo", "b", "main", "c"}};
    services.worktrees = worktrees;
    fakes[ConnectorKind::claude]->failure = std::make_exception_ptr(ConnectorError("不行"));
    EXPECT_EQ(
        error(jsonCommand("w1", "startTask", R"({"source":"claude","projectPath":"/repo","prompt":"x","worktree":true})")),
        "不行");
    EXPECT_EQ(worktrees->log, (std::vector<std::string>{"create /repo", "remove /wt/new"}));
    EXPECT_EQ(fakes[ConnectorKind::claude]->workingFolders, (std::vector<std::string>{"/wt/new"}));
}

TEST_F(DispatcherTest, AFolderThatCannotHaveAWorktreeRunsTheTaskInTheFolderItself) {
    auto worktrees = std::make_shared<test::FakeWorktrees>();
    services.worktrees = worktrees;  // creation gives none
    auto result = send(
        jsonCommand("w2", "startTask", R"({"source":"claude","projectPath":"/plain","prompt":"x","worktree":true})"));
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(worktrees->log, (std::vector<std::string>{"create /plain"}));
    EXPECT_EQ(fakes[ConnectorKind::claude]->workingFolders, (std::vector<std::string>{"/plain"}));
}

TEST_F(DispatcherTest, FetchFileSendsOnlyTheCheckedFileAndRepublishesTheConversation) {
    auto files = std::make_shared<test::FakeFiles>();
    services.files = files;
    testsupport::TempFolder base;
    const std::string project = base / "project";
    std::filesystem::create_directories(project + "/out");
    test::writeFile(project + "/out/shot.png", "PNGDATA");
    test::writeFile(base / "secret.png", "SECRET");
    std::filesystem::create_symlink(base / "secret.png", project + "/out/link.png");
    store->addTask("codex:t", TaskStatus::completed, project);
    TranscriptEntry entry;
    entry.message.id = "m1";
    entry.message.role = Message::Role::agent;
    entry.message.text = "saved out/shot.png and out/link.png";
    entry.pathCandidates = {"out/shot.png", "out/link.png"};
    codexReader->transcript_.entries = {entry};
    make();

    const std::string shot = project + "/out/shot.png";
    EXPECT_EQ(error(jsonCommand("f0", "fetchFile",
                                R"({"taskId":"codex:t","messageId":"m1","path":")" + base.str() + "/secret.png" + R"("})")),
              "这个文件不在对话里");
    EXPECT_EQ(error(jsonCommand("f1", "fetchFile", R"({"taskId":"codex:t","messageId":"nope","path":")" + shot + R"("})")),
              "这个文件不在对话里");
    auto result = send(jsonCommand("f2", "fetchFile", R"({"taskId":"codex:t","messageId":"m1","path":")" + shot + R"("})"));
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(files->contents, (std::vector<std::string>{"PNGDATA"}));
    ASSERT_EQ(store->events.size(), 1u);
    const auto& page = *store->events[0].payload<TaskMessages>();
    EXPECT_EQ(page.agentId, "");
    ASSERT_EQ(page.messages.size(), 1u);
    ASSERT_TRUE(page.messages[0].files);
    EXPECT_EQ(page.messages[0].files->at(0).artifactId, "artifact-1");
    EXPECT_EQ(codexReader->limits.back(), 40);

    std::filesystem::remove(shot);
    EXPECT_EQ(error(jsonCommand("f3", "fetchFile", R"({"taskId":"codex:t","messageId":"m1","path":")" + shot + R"("})")),
              "这个文件不在对话里");
}

struct FakeResolver final : MessageAttachmentResolving {
    bool pendingFirst = true;
    int uploads = 0;
    std::shared_ptr<Gate> uploaded = std::make_shared<Gate>();
    asio::awaitable<ResolvedAttachments> resolveAttachments(std::vector<TranscriptEntry> entries, std::string) override {
        ResolvedAttachments r;
        for (auto& e : entries) {
            Message m = e.message;
            if (!pendingFirst && !e.images.empty()) {
                m.attachments = std::vector<MessageAttachment>{{.artifactId = "img", .contentType = "image/png", .size = 3}};
            }
            r.messages.push_back(m);
            r.pending.push_back(pendingFirst && !e.images.empty());
        }
        co_return r;
    }
    asio::awaitable<void> uploadPendingAttachments() override {
        co_await uploaded->pass();
        ++uploads;
        pendingFirst = false;
    }
};

TEST_F(DispatcherTest, PendingImagesAreResentOnceUploadedAndEmptyMessagesDropped) {
    auto resolver = std::make_shared<FakeResolver>();
    services.attachments = resolver;
    store->addTask("codex:t");
    TranscriptEntry picture;
    picture.message = {.id = "m1", .role = Message::Role::user, .text = " \n"};
    picture.images = {ImageSource::file("/tmp/x.png")};
    TranscriptEntry blank;
    blank.message = {.id = "m2", .role = Message::Role::agent, .text = "\t"};
    TranscriptEntry words;
    words.message = {.id = "m3", .role = Message::Role::agent, .text = "好了"};
    codexReader->transcript_ = {{picture, blank, words}, true};
    EXPECT_TRUE(send(jsonCommand("f1", "fetchMessages", R"({"taskId":"codex:t","limit":10})")).ok);
    ASSERT_EQ(store->events.size(), 1u);
    auto ids = [](const Event& e) {
        std::vector<std::string> out;
        for (auto& m : e.payload<TaskMessages>()->messages) out.push_back(m.id);
        return out;
    };
    EXPECT_EQ(ids(store->events[0]), (std::vector<std::string>{"m1", "m3"}));
    EXPECT_TRUE(store->events[0].payload<TaskMessages>()->hasMore);
    resolver->uploaded->open();
    driver.drain();
    ASSERT_EQ(store->events.size(), 2u) << "resent after the uploads";
    EXPECT_EQ(ids(store->events[1]), (std::vector<std::string>{"m1", "m3"}));
    EXPECT_EQ(store->events[1].payload<TaskMessages>()->messages[0].attachments->at(0).artifactId, "img");
    EXPECT_EQ(codexReader->limits, (std::vector<std::int64_t>{10, 10}));
    EXPECT_EQ(resolver->uploads, 1);
}

TEST_F(DispatcherTest, FailedStartsGetAFolderDiagnosisAndAPermissionNotice) {
    int probed = 0;
    int inspected = 0;
    CommandDispatcher::Options options;
    options.directoryProbe = DirectoryProbe(
        2,
        [&](const std::string&) {
            ++probed;
            return std::optional(DirectoryProbe::Access::denied);
        },
        [](const std::string&) { return FailureDiagnosis::Folder(FailureDiagnosis::FolderCase::documents); }, clock);
    options.systemPermissionInspector = [&]() -> asio::awaitable<std::optional<SystemPermissionNotice>> {
        ++inspected;
        co_return SystemPermissionNotice{.id = "n1", .detectedAt = "2026-01-01T00:00:00Z", .dialogText = "允许访问？"};
    };
    make(std::move(options));
    fakes[ConnectorKind::codex]->failure = std::make_exception_ptr(ConnectorError("进程退出了"));
    testsupport::TempFolder dir;
    auto out = start(jsonCommand("s1", "startTask", R"({"source":"codex","projectPath":")" + dir.str() + R"(","prompt":"x"})"));
    ASSERT_TRUE(testsupport::runUntil(driver.io, [&] { return out->has_value(); }));
    const auto& result = **out;
    EXPECT_EQ(result.diagnosis, FailureDiagnosis::folderAccessDenied(FailureDiagnosis::FolderCase::documents));
    ASSERT_TRUE(result.systemPermission);
    EXPECT_EQ(result.systemPermission->id, "n1");
    EXPECT_EQ(probed, 1);

    // A refusal of the dispatcher's own gets no folder diagnosis; an approval neither probe nor inspection.
    EXPECT_EQ(
        send(jsonCommand("s2", "startTask", R"({"source":"codex","projectPath":"/","prompt":"x","model":"m"})")).diagnosis,
        std::nullopt);
    store->addTask("codex:t");
    const int inspectionsBefore = inspected;
    EXPECT_FALSE(
        send(jsonCommand("a1", "approve", R"({"taskId":"codex:t","requestId":"r","decision":"allow"})")).systemPermission);
    EXPECT_EQ(probed, 1);
    EXPECT_EQ(inspected, inspectionsBefore);
}

TEST_F(DispatcherTest, FollowUpChecksItsWorktreeAndMarksOnlyItsOwnTurn) {
    store->addTask("claude:t").worktreePath = "/nowhere/wt";
    EXPECT_EQ(error(jsonCommand("f1", "followUp", R"({"taskId":"claude:t","prompt":"x"})")),
              "这个会话所在的 worktree 已经删掉了，没法在原来的目录里续聊：/nowhere/wt");
    store->tasks["claude:t"].worktreePath.reset();
    store->turnEnds["claude:t"] = 3;
    EXPECT_TRUE(send(jsonCommand("f2", "followUp", R"({"taskId":"claude:t","prompt":"x"})")).ok);
    fakes[ConnectorKind::claude]->outcome.taskId = "claude:new";
    EXPECT_EQ(send(jsonCommand("f3", "followUp", R"({"taskId":"claude:t","prompt":"x"})")).taskId, "claude:new");
    EXPECT_EQ(store->turnMarks, (std::vector<std::pair<std::string, std::int64_t>>{{"claude:t", 3}, {"claude:new", 0}}));
    fakes[ConnectorKind::claude]->owns = false;
    EXPECT_TRUE(send(jsonCommand("f4", "followUp", R"({"taskId":"claude:t","prompt":"x"})")).ok);
    EXPECT_EQ(store->turnMarks.size(), 2u) << "no mark for a connector that does not own its agent";
}

TEST_F(DispatcherTest, ManyDispatchesOfOneIdFromManyThreadsRunTheHandlerOnce) {
    boost::asio::thread_pool pool(4);
    store->addTask("codex:t");
    auto dispatcherOnPool = CommandDispatcher::create(pool.get_executor(), store, {fakes[ConnectorKind::codex]}, {}, {},
                                                      {.clock = &clock});
    const Command command = test::commandFromJSON(jsonCommand("same", "interrupt", R"({"taskId":"codex:t"})"));
    std::mutex lock;
    std::vector<CommandResult> results;
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                boost::asio::co_spawn(pool, dispatcherOnPool->dispatch(command), [&](std::exception_ptr, CommandResult result) {
                    std::lock_guard guard(lock);
                    results.push_back(result);
                });
            }
        });
    }
    for (auto& sender : senders) sender.join();
    pool.join();
    ASSERT_EQ(results.size(), 64u);
    for (const auto& result : results) EXPECT_EQ(result, results.front());
    EXPECT_EQ(fakes[ConnectorKind::codex]->calls.size(), 1u);
}

}  // namespace
}  // namespace wendro
