#include "WendroConnectorKit/TaskStore/TaskStoreDispatcherStore.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/DispatcherTestSupport.hpp"
#include "WendroConnectorKit/PlatformTestSupport.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/TaskStore/TaskEventChannel.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroConnectorKit/TaskStore/WorktreeResolver.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

asio::awaitable<void> collect(std::unique_ptr<TaskEventStream> stream, std::vector<std::string>* wire) {
    while (auto event = co_await stream->next()) {
        wire->push_back(ProtocolJSON::encode(*event));
    }
}

// The dispatcher against the real task store: commands in, the store's own state and events out.
TEST(TaskStoreDispatcherStore, DispatcherDrivesTheRealStore) {
    testsupport::TempFolder data;
    test::Driver driver;
    ManualClock clock;
    TaskStore::Configuration configuration;
    configuration.identity = AgentIdentity("agent-1", "studio", "1.0");
    configuration.connectors = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders());
    configuration.files = TaskStore::Files::inFolder(data.str());
    configuration.outsideProjects.homeDirectory = "/home/u";
    configuration.worktrees = std::make_shared<WorktreeResolver>(data / "worktrees.json", [&clock] { return clock.now(); });
    auto store = TaskStore::make(driver.io.get_executor(), clock, configuration);
    std::vector<std::string> wire;
    spawnTask(driver.io.get_executor(), "test.phone", collect(store->events(), &wire));

    TaskRecord task;
    task.id = "claude:t1";
    task.agentId = "agent-1";
    task.source = TaskSource::claude;
    task.title = "修复";
    task.projectPath = "/home/u/p";
    task.projectName = "p";
    task.status = TaskStatus::completed;
    task.origin = TaskOrigin::desktop;
    task.startedAt = "2026-01-01T00:00:00Z";
    task.updatedAt = "2026-01-01T00:00:00Z";
    store->upsert(task, false);

    auto claude = std::make_shared<test::FakeConnector>(ConnectorKind::claude);
    auto reader = std::make_shared<test::FakeReader>(ConnectorKind::claude);
    TranscriptEntry entry;
    entry.message.id = "m1";
    entry.message.role = Message::Role::agent;
    entry.message.text = "完成了";
    entry.message.createdAt = "2026-01-01T00:00:01Z";
    reader->transcript_.entries = {entry};
    auto dispatcher = CommandDispatcher::create(driver.io.get_executor(), std::make_shared<TaskStoreDispatcherStore>(store),
                                                {claude}, {reader}, {},
                                                {.clock = &clock, .capabilities = test::builtInCapabilities()});
    auto send = [&](const std::string& id, const std::string& kind, const std::string& payload) {
        return driver.run(dispatcher->dispatch(
            test::commandFromJSON(R"({"id":")" + id + R"(","createdAt":"2026-01-01T00:00:00Z","agentId":"agent-1","kind":")" +
                                  kind + R"(",")" + kind + R"(":)" + payload + "}")));
    };

    EXPECT_TRUE(send("c1", "fetchMessages", R"({"taskId":"claude:t1","limit":100})").ok);
    EXPECT_EQ(reader->limits, (std::vector<std::int64_t>{40}));
    driver.drain();
    ASSERT_FALSE(wire.empty());
    EXPECT_NE(wire.back().find(R"("kind":"taskMessages")"), std::string::npos) << wire.back();
    EXPECT_NE(wire.back().find("完成了"), std::string::npos);

    EXPECT_TRUE(send("c2", "approve", R"({"taskId":"claude:t1","requestId":"r","decision":"allow"})").ok);
    EXPECT_FALSE(store->hasLiveOwner("claude:t1")) << "the token-less owner is released after the call";
    EXPECT_EQ(send("c3", "interrupt", R"({"taskId":"claude:zz"})").error, "本机没有这个任务：claude:zz");

    EXPECT_TRUE(send("c4", "deleteTask", R"({"taskId":"claude:t1"})").ok);
    EXPECT_TRUE(store->isHidden("claude:t1"));
    EXPECT_EQ(claude->calls.back(), "delete claude:t1");
    EXPECT_EQ(send("c5", "fetchMessages", R"({"taskId":"claude:t1"})").error, "本机没有这个任务：claude:t1");
}

}  // namespace
}  // namespace wendro
