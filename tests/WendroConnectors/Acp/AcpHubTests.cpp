// The hub over real connectors, each driving a scripted agent: discovery results coming and
// going, routing and its refusals, the first-start rule, the registry's capacity, enabling and
// the session-list refresh passes.
#include "WendroConnectors/Acp/AcpTestSupport.hpp"

using namespace wendro;
using namespace wendro::acptest;
using namespace std::chrono_literals;

namespace {

class AcpHubTest : public ConnectorFixture {
protected:
    AcpHubTest() {
        hub = makeHub(
            [this](AcpConnector::Options& o) {
                auto& scripted = agents[o.spec.id];
                if (!scripted) scripted = std::make_unique<FakeAgent>();
                o.launcher = scripted->launcher();
                ++made[o.spec.id];
            },
            &snapshots);
    }
    ~AcpHubTest() override {
        run(hub->shutdown());
        for (const auto& [id, scripted] : agents)
            for (const auto& process : scripted->processes) process->end(0, std::nullopt);
        settle();
    }

    static AcpAgentSpec spec(std::string id, std::string name, AcpAgentSpec::Origin origin = AcpAgentSpec::Origin::manifest) {
        return AcpAgentSpec{std::move(id), std::move(name), "/usr/bin/true", {"acp"}, {}, origin, true};
    }
    // The agent's row as the phone gets it.
    std::optional<ConnectorInfo> entry(const std::string& id) const {
        for (const auto& info : registry->connectorInfos({}))
            if (info.kind == ConnectorKind::acp && info.connectorId == id) return info;
        return std::nullopt;
    }

    std::shared_ptr<AcpHub> hub;
    std::map<std::string, std::unique_ptr<FakeAgent>> agents;
    std::map<std::string, int> made;
    int snapshots = 0;
};

TEST_F(AcpHubTest, DiscoveryResultsKeepChangeAndRemoveConnectors) {
    run(hub->reconcile({spec("b", "Bee"), spec("a", "Ant"), spec("a", "Second a")}));
    EXPECT_EQ(registry->acpIds(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(hub->specs().at("a").name, "Ant");  // the first of an id wins
    EXPECT_EQ(snapshots, 1);
    auto a = hub->connector("a");

    // A task on a, so its process runs.
    std::optional<ConnectorOutcome> started;
    asio::co_spawn(io, hub->startTaskForAgent("a", project(), "hi", {}),
                   [&](std::exception_ptr, ConnectorOutcome o) { started = o; });
    ASSERT_TRUE(until([&] { return started.has_value(); }));
    EXPECT_EQ(started->taskId, "acp:a:s1");
    EXPECT_EQ(hub->runningAgentIds(), (std::set<std::string>{"a"}));

    // A new name only: same connector, same process, the phone sees the name at once.
    run(hub->reconcile({spec("b", "Bee"), spec("a", "Ant 2")}));
    EXPECT_EQ(hub->connector("a"), a);
    EXPECT_EQ(entry("a")->displayName, "Ant 2");
    EXPECT_EQ(snapshots, 2);
    EXPECT_TRUE(a->isRunning());
    EXPECT_EQ(made["a"], 1);

    // New arguments: same connector, its process ends, the next command starts the new one.
    auto changed = spec("a", "Ant 2");
    changed.arguments = {"acp", "--new"};
    run(hub->reconcile({spec("b", "Bee"), changed}));
    EXPECT_EQ(hub->connector("a"), a);
    EXPECT_TRUE(until([&] { return !a->isRunning(); }));
    EXPECT_EQ(a->spec().arguments, changed.arguments);

    // Removed: routing no longer finds it.
    run(hub->reconcile({spec("b", "Bee")}));
    EXPECT_EQ(hub->connector("a"), nullptr);
    EXPECT_EQ(failure(hub->followUp("acp:a:s1", "more", {})), "本机没有这个 ACP agent：a");

    run(hub->reconcile({}));
    EXPECT_TRUE(registry->acpIds().empty());
    EXPECT_TRUE(hub->specs().empty());
}

TEST_F(AcpHubTest, RoutingRefusals) {
    run(hub->reconcile({spec("a", "Ant")}));
    EXPECT_EQ(failure(hub->startTask(project(), "hi", {})), "缺少 connectorId：ACP 任务要指明发给哪个 agent");
    EXPECT_EQ(failure(hub->startTaskWithModel(project(), "hi", {}, ModelSelection{.model = "m"})),
              "这个 agent 不能从手机选模型");
    EXPECT_EQ(failure(hub->followUpWithModel("acp:a:s", "hi", {}, ModelSelection{.effort = "high"})),
              "这个 agent 不能从手机换模型");
    EXPECT_EQ(failure(hub->followUp("claude:x", "hi", {})), "无法识别的任务 id：claude:x");
    EXPECT_EQ(failure(hub->interrupt("acp:zz:s")), "本机没有这个 ACP agent：zz");
    EXPECT_EQ(failure(hub->deleteDesktopSession("acp:a:s")), "这个 Agent 不支持删除电脑端会话");
    registry->setAcpEnabled("a", false);
    EXPECT_EQ(failure(hub->followUp("acp:a:s", "hi", {})), "Ant 已停用");
    EXPECT_EQ(failure(hub->checkCanStartTask("a")), "Ant 已停用");
    registry->setAcpEnabled("a", true);

    auto reverseOnly = spec("r", "Rev");
    reverseOnly.executable.reset();
    run(hub->reconcile({spec("a", "Ant"), reverseOnly}));
    run(hub->checkCanStartTask("a"));
    EXPECT_EQ(failure(hub->checkCanStartTask("r")), "这个 Agent 只能在电脑上发起任务");
    EXPECT_EQ(entry("r")->canStartTask, false);

    run(hub->shutdown());
    EXPECT_EQ(failure(hub->followUp("acp:a:s", "hi", {})), "Wendro 正在退出");
    EXPECT_EQ(failure(hub->followUp("nonsense", "hi", {})), "无法识别的任务 id：nonsense");
    run(hub->reconcile({}));
    EXPECT_EQ(hub->specs().size(), 2u);  // nothing changes after the end
}

TEST_F(AcpHubTest, ARegistryAgentThatNeverStartedIsHiddenAManifestAgentShowsItsError) {
    run(hub->reconcile({spec("reg", "Registry agent", AcpAgentSpec::Origin::registry), spec("man", "Manifest agent")}));
    agents["reg"]->launchFails = true;
    agents["man"]->launchFails = true;

    ::testing::internal::CaptureStderr();
    EXPECT_NE(failure(hub->startTaskForAgent("reg", project(), "hi", {})), "no failure");
    settle();
    EXPECT_EQ(registry->acpIds(), (std::vector<std::string>{"man"}));
    EXPECT_EQ(failure(hub->startTaskForAgent("reg", project(), "hi", {})), "本机没有这个 ACP agent：reg");
    EXPECT_NE(failure(hub->startTaskForAgent("man", project(), "hi", {})), "no failure");
    settle();
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line = "acp registry agent reg failed its first handshake; hidden";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    ASSERT_TRUE(entry("man"));
    EXPECT_EQ(entry("man")->status, ConnectorInfo::Status::error);
    EXPECT_TRUE(entry("man")->lastError.has_value());

    // A changed agent's description gives the hidden agent another chance.
    auto again = spec("reg", "Registry agent", AcpAgentSpec::Origin::registry);
    again.arguments = {"acp", "--fixed"};
    agents["reg"]->launchFails = false;
    run(hub->reconcile({again, spec("man", "Manifest agent")}));
    EXPECT_TRUE(entry("reg"));
    std::optional<ConnectorOutcome> started;
    asio::co_spawn(io, hub->startTaskForAgent("reg", project(), "hi", {}),
                   [&](std::exception_ptr, ConnectorOutcome o) { started = o; });
    ASSERT_TRUE(until([&] { return started.has_value(); }));
    EXPECT_EQ(entry("reg")->status, ConnectorInfo::Status::ok);
}

TEST_F(AcpHubTest, AgentsBeyondTheRegistrysCapacityAreKeptAndSaySo) {
    const std::size_t capacity = registry->acpCapacity();
    std::vector<AcpAgentSpec> specs;
    for (std::size_t i = 0; i <= capacity; ++i)
        specs.push_back(spec("agent-" + std::string(1, char('a' + i)), "Agent " + std::to_string(i + 10)));
    run(hub->reconcile(specs));
    EXPECT_EQ(registry->acpIds().size(), capacity);
    const std::string last = specs.back().id;
    EXPECT_NE(hub->connector(last), nullptr);
    EXPECT_EQ(failure(hub->checkCanStartTask(last)),
              "Wendro 最多同时接入 " + std::to_string(capacity) + " 个 ACP agent，这个没排上");
}

TEST_F(AcpHubTest, SessionListsRefreshWhenDueAndWhenSwitchedOn) {
    run(hub->reconcile({spec("a", "Ant")}));
    auto& scripted = *agents["a"];
    std::optional<ConnectorOutcome> started;  // a task keeps the agent running
    asio::co_spawn(io, hub->startTaskForAgent("a", project(), "hi", {}),
                   [&](std::exception_ptr, ConnectorOutcome o) { started = o; });
    ASSERT_TRUE(until([&] { return started.has_value(); }));
    ASSERT_TRUE(hub->connector("a")->isRunning());
    const auto t0 = clock.now();
    run(hub->refreshStaleSessionLists(t0));  // never refreshed: due
    ASSERT_TRUE(until([&] { return scripted.count("session/list") == 1; }));
    run(hub->refreshStaleSessionLists(t0 + 59s));
    settle();
    EXPECT_EQ(scripted.count("session/list"), 1u);
    run(hub->refreshStaleSessionLists(t0 + 60s));
    ASSERT_TRUE(until([&] { return scripted.count("session/list") == 2; }));

    // Switched off: stopped; switched on again: exactly one refresh.
    registry->setAcpEnabled("a", false);
    run(hub->applyEnabledAgents());
    EXPECT_FALSE(hub->connector("a")->isRunning());
    EXPECT_TRUE(hub->runningAgentIds().empty());
    registry->setAcpEnabled("a", true);
    run(hub->applyEnabledAgents());
    ASSERT_TRUE(until([&] { return scripted.count("session/list") == 3; }));
    run(hub->applyEnabledAgents());
    settle();
    EXPECT_EQ(scripted.count("session/list"), 3u);
}

TEST_F(AcpHubTest, TheRefreshLoopRestsWhileNoAgentIsThereAndKeepsItsBeat) {
    const auto start = clock.steadyNow();
    hub->startRefreshLoop();
    settle();
    EXPECT_EQ(clock.sleeperCount(), 0u) << "no agent: nothing to refresh, nothing waits";
    clock.advance(12s);
    settle();

    run(hub->reconcile({spec("a", "Ant")}));
    settle();
    EXPECT_EQ(clock.nextDeadline(), start + 15s) << "the passes keep the beat they had";
    clock.advance(3s);
    ASSERT_TRUE(until([&] { return agents["a"]->count("session/list") == 1; })) << "never refreshed: due";
    ASSERT_TRUE(until([&] { return clock.nextDeadline() == start + 20s; }));

    // Switched off: the next pass finds nothing to do and the loop rests; switched on, it goes on.
    registry->setAcpEnabled("a", false);
    run(hub->applyEnabledAgents());
    clock.advance(5s);
    settle();
    EXPECT_EQ(clock.sleeperCount(), 0u);
    clock.advance(7s);
    registry->setAcpEnabled("a", true);
    run(hub->applyEnabledAgents());
    settle();
    EXPECT_EQ(clock.nextDeadline(), start + 30s);
}

// A registry agent hidden after a failed first start says hello on its own: the loop that rested
// for want of agents runs again and lists its sessions.
TEST_F(AcpHubTest, AHelloFromAHiddenRegistryAgentWakesTheRestingRefreshLoop) {
    run(hub->reconcile({spec("reg", "Registry agent", AcpAgentSpec::Origin::registry)}));
    agents["reg"]->launchFails = true;
    ::testing::internal::CaptureStderr();
    EXPECT_NE(failure(hub->startTaskForAgent("reg", project(), "hi", {})), "no failure");
    settle();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(registry->acpIds().empty()) << "hidden";
    hub->startRefreshLoop();
    settle();
    ASSERT_EQ(clock.sleeperCount(), 0u) << "nothing to refresh: the loop rests";

    agents["reg"]->launchFails = false;
    JSONValue answer = run(hub->acceptHello("link-1", JSONValue::parse(R"({"id":"reg","version":1})"), nullptr, {}));
    EXPECT_EQ(answer.serialized(), R"({"accepted":true})");
    EXPECT_EQ(registry->acpIds(), (std::vector<std::string>{"reg"}));
    ASSERT_TRUE(until([&] { return agents["reg"]->count("session/list") == 1; }));
}

}  // namespace
