#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/TaskStore/TaskListArchives.hpp"
#include "WendroConnectorKit/TaskStoreFixture.hpp"

#include "Support/LogLines.hpp"

namespace wendro {
namespace {
using namespace std::chrono_literals;
using storetest::kinds;
using storetest::makeProject;
using storetest::makeTask;
using Kind = Event::Kind;

class TaskStoreTest : public storetest::StoreFixture {};

TEST_F(TaskStoreTest, DropsRecordsWhoseIdLacksTheSourcePrefix) {
    auto& s = open();
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.upsert(makeTask("abc", TaskSource::claude, "/p")).size(), 0u);
    EXPECT_EQ(s.upsert(makeTask("codex:abc", TaskSource::claude, "/p")).size(), 0u);
    auto err = testsupport::withoutLogTimes(testing::internal::GetCapturedStderr());
    EXPECT_EQ(err,
              "[wendro.agent:taskstore] WARN: 丢弃 id 前缀不匹配的任务：abc，应以 claude: 开头\n"
              "[wendro.agent:taskstore] WARN: 丢弃 id 前缀不匹配的任务：codex:abc，应以 claude: 开头\n");
    EXPECT_EQ(kinds(s.upsert(makeTask("claude:abc", TaskSource::claude, "/p"))), std::vector<Kind>{Kind::taskUpdated});
    EXPECT_TRUE(s.upsert(makeTask("claude:abc", TaskSource::claude, "/p")).empty());
    EXPECT_EQ(s.visibleTasks().size(), 1u);
}

TEST_F(TaskStoreTest, LatestSubscriberGetsTheEventsAndTheNewest256) {
    auto& s = open();
    auto& first = subscribe();
    auto& second = subscribe();
    s.upsert(makeTask("codex:a", TaskSource::codex, "/p"));
    take(first);
    EXPECT_TRUE(first.ended);
    EXPECT_TRUE(first.received.empty());
    EXPECT_EQ(take(second).size(), 1u);

    // 300 events while the phone does not read: it then receives the newest 256.
    auto stream = s.events();
    for (int i = 0; i < 300; ++i) s.publish(Event::makeTaskRemoved("codex:" + std::to_string(i)));
    EXPECT_EQ(stream->droppedCount(), 44u);
    std::vector<std::string> got;
    spawnTask(io.get_executor(), "drain",
              [](std::unique_ptr<TaskEventStream> st, std::vector<std::string>* out) -> asio::awaitable<void> {
                  for (int i = 0; i < 256; ++i) out->push_back((co_await st->next())->payload<Event::TaskRemoved>()->taskId);
              }(std::move(stream), &got));
    run();
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(got.front(), "codex:44");
    EXPECT_EQ(got.back(), "codex:299");
}

TEST_F(TaskStoreTest, EndedSubscriptionDoesNotClearALaterOne) {
    auto& s = open();
    auto older = s.events();
    auto& phone = subscribe();
    older.reset();  // its end is handled after the later subscription exists
    run();
    s.upsert(makeTask("codex:a", TaskSource::codex, "/p"));
    EXPECT_EQ(take(phone).size(), 1u);
}

struct Step {
    const char* name;
    TaskStatus status;
    std::optional<std::string> requestId;
    std::chrono::seconds after;
    std::optional<Notify> notify;
};

TEST_F(TaskStoreTest, StatusNotificationsWithTheirWindow) {
    auto& s = open();
    auto& phone = subscribe();
    auto approval = [](const char* id, const char* summary) {
        return Notify::taskApproval("codex:t", id, "Codex 等待审批", summary);
    };
    Step steps[] = {
        {"running", TaskStatus::running, std::nullopt, 0s, std::nullopt},
        {"approval r1", TaskStatus::waitingApproval, "r1", 1s, approval("r1", "运行 r1")},
        {"approval r2", TaskStatus::waitingApproval, "r2", 1s, approval("r2", "运行 r2")},
        {"running again", TaskStatus::running, std::nullopt, 1s, std::nullopt},
        {"approval r2 within 30 s", TaskStatus::waitingApproval, "r2", 1s, std::nullopt},
        {"running", TaskStatus::running, std::nullopt, 1s, std::nullopt},
        {"approval r2 after 30 s", TaskStatus::waitingApproval, "r2", 30s, approval("r2", "运行 r2")},
        {"completed", TaskStatus::completed, std::nullopt, 1s, Notify::taskDone("codex:t", "Codex 任务完成", "全部完成")},
    };
    s.sync(TaskSource::codex, {}, {});  // the source counts as synced from here on
    for (auto& step : steps) {
        advance(step.after);
        auto t = makeTask("codex:t", TaskSource::codex, "/home/u/app", step.status, ProtocolJSON::timestamp(clock.now()));
        if (step.requestId) t.pendingRequest = PendingRequest{.id = *step.requestId, .summary = "运行 " + *step.requestId};
        if (step.status == TaskStatus::completed) t.lastMessage = "全部完成";
        s.sync(TaskSource::codex, {t}, {});
        auto events = take(phone);
        std::optional<Notify> got;
        for (auto& e : events)
            if (const auto* notify = e.payload<Notify>()) got = *notify;
        EXPECT_EQ(got, step.notify) << step.name;
    }
    EXPECT_EQ(s.turnEndCount("codex:t"), 1);
}

TEST_F(TaskStoreTest, NotificationTexts) {
    auto& s = open();
    bool remote = false;
    std::vector<std::string> asked;
    s.setRemoteControlProbe([&] { return remote; });
    s.setOnRemoteControlNeeded([&](const std::string& id) { asked.push_back(id); });
    auto notifyOf = [&](TaskRecord t) -> std::optional<Notify> {
        for (auto& e : s.upsert(t, true))
            if (const auto* notify = e.payload<Notify>()) return *notify;
        return std::nullopt;
    };
    auto input = makeTask("claude:q", TaskSource::claude, "/home/u/app", TaskStatus::waitingInput);
    input.pendingRequest = PendingRequest{
        .id = "r", .kind = PendingRequest::Kind::input, .summary = "s", .question = "要继续吗？"};
    EXPECT_EQ(notifyOf(input), Notify::taskInput("claude:q", "Claude 在等你回答", "要继续吗？"));

    auto done = makeTask("hermes:d", TaskSource::hermes, "/home/u/app", TaskStatus::completed);
    EXPECT_EQ(notifyOf(done), Notify::taskDone("hermes:d", "Hermes 任务完成", "任务 hermes:d"));
    auto failed = makeTask("dsh:f", TaskSource::dsh, "/home/u/app", TaskStatus::failed);
    failed.lastMessage = "出错了";
    EXPECT_EQ(notifyOf(failed), Notify::taskFailed("dsh:f", "DeepSeek Harness 任务失败", "出错了"));

    remote = true;
    auto pw = makeTask("pi:p", TaskSource::pi, "/home/u/app", TaskStatus::waitingInput);
    EXPECT_EQ(notifyOf(pw), Notify::taskInput("pi:p", "Pi 在等你回答", "电脑上有个密码框在等着填，可以直接在手机上操作电脑"));
    EXPECT_EQ(asked, std::vector<std::string>{"pi:p"});

    auto acp = makeTask("acp:x:1", TaskSource::acp, "/home/u/app", TaskStatus::waitingApproval);
    acp.connectorId = "x";
    EXPECT_EQ(notifyOf(acp), std::nullopt);  // waiting for approval without a request
    EXPECT_EQ(s.agentName(acp), "Agent X");
    acp.connectorId = "gone";
    EXPECT_EQ(s.agentName(acp), "gone");
    acp.connectorId.reset();
    EXPECT_EQ(s.agentName(acp), "Agent");
}

TEST_F(TaskStoreTest, FirstListOfASourceRaisesNoNotifications) {
    auto& s = open();
    auto waiting = makeTask("codex:a", TaskSource::codex, "/home/u/app", TaskStatus::waitingApproval);
    waiting.pendingRequest = PendingRequest{.id = "r1", .summary = "s"};
    EXPECT_EQ(kinds(s.sync(TaskSource::codex, {waiting}, {})), std::vector<Kind>{Kind::taskUpdated});
    auto other = makeTask("codex:b", TaskSource::codex, "/home/u/app", TaskStatus::waitingApproval);
    other.pendingRequest = PendingRequest{.id = "r2", .summary = "s"};
    EXPECT_EQ(kinds(s.sync(TaskSource::codex, {waiting, other}, {})), (std::vector<Kind>{Kind::taskUpdated, Kind::notify}));
}

TEST_F(TaskStoreTest, LiveOwnershipAndHandoffAgainstSync) {
    auto& s = open();
    auto a = makeTask("codex:a", TaskSource::codex, "/home/u/app");
    auto b = makeTask("codex:b", TaskSource::codex, "/home/u/app");
    s.sync(TaskSource::codex, {a, b}, {});
    const auto tokenA = OwnerToken::random();
    const auto tokenB = OwnerToken::random();

    s.takeLiveOwnership("codex:a", tokenA);
    s.releaseLiveOwnership("codex:a", std::nullopt);
    EXPECT_TRUE(s.hasLiveOwner("codex:a"));
    s.releaseLiveOwnership("codex:a", tokenB);
    EXPECT_TRUE(s.hasLiveOwner("codex:a"));
    s.takeLiveOwnership("codex:a", std::nullopt);  // keeps the owner with token A
    s.takeLiveOwnership("codex:a", tokenB, /*keepExisting=*/true);
    s.releaseLiveOwnership("codex:a", tokenB);
    EXPECT_TRUE(s.hasLiveOwner("codex:a"));

    // Owned: a list neither overwrites nor removes it.
    auto changed = a;
    changed.title = "changed";
    EXPECT_TRUE(s.sync(TaskSource::codex, {changed}, {}).empty() == false);
    EXPECT_EQ(s.task("codex:a")->title, a.title);
    EXPECT_TRUE(s.task("codex:a"));
    EXPECT_FALSE(s.task("codex:b"));  // b was not owned

    s.releaseLiveOwnership("codex:a", tokenA);
    EXPECT_FALSE(s.hasLiveOwner("codex:a"));
    advance(29s);
    EXPECT_TRUE(s.sync(TaskSource::codex, {}, {}).empty());
    EXPECT_TRUE(s.task("codex:a"));
    advance(1s);
    EXPECT_EQ(kinds(s.sync(TaskSource::codex, {}, {})), std::vector<Kind>{Kind::taskRemoved});
    EXPECT_FALSE(s.task("codex:a"));

    // A release of a task that is not stored sets no deadline; the forced release ignores tokens.
    s.takeLiveOwnership("codex:z", tokenA);
    s.releaseLiveOwnership("codex:z", std::nullopt, {.force = true});
    EXPECT_FALSE(s.hasLiveOwner("codex:z"));
}

TEST_F(TaskStoreTest, ReleaseCanRepublishTheTask) {
    auto& s = open();
    auto& phone = subscribe();
    s.upsert(makeTask("codex:a", TaskSource::codex, "/home/u/app"));
    take(phone);
    s.takeLiveOwnership("codex:a", std::nullopt);
    s.recordArtifact(Artifact{.id = "x", .kind = ArtifactKind::link, .title = "t", .createdAt = "c"}, "codex:a", std::nullopt);
    take(phone);
    s.releaseLiveOwnership("codex:a", std::nullopt, {.republish = true});
    EXPECT_TRUE(take(phone).empty());  // nothing changed the record
}

TEST_F(TaskStoreTest, HiddenTasksStayHidden) {
    auto& s = open();
    auto& phone = subscribe();
    auto t = makeTask("codex:a", TaskSource::codex, "/home/u/app");
    s.upsert(t);
    take(phone);
    EXPECT_EQ(kinds(s.hideTask("codex:a")), std::vector<Kind>{Kind::taskRemoved});
    EXPECT_EQ(kinds(take(phone)), std::vector<Kind>{Kind::taskRemoved});
    EXPECT_TRUE(s.upsert(t).empty());
    EXPECT_TRUE(s.sync(TaskSource::codex, {t}, {}).empty());
    s.takeLiveOwnership("codex:a", std::nullopt);
    EXPECT_FALSE(s.hasLiveOwner("codex:a"));
    // A task never seen is still recorded, written and announced.
    EXPECT_EQ(kinds(s.hideTask("codex:never")), std::vector<Kind>{Kind::taskRemoved});
    auto file = HiddenTaskArchive::load(data() / "hidden-tasks.json");
    EXPECT_EQ(file.size(), 2u);
    EXPECT_EQ(storetest::modeOf(data() / "hidden-tasks.json"), 0600u);
    EXPECT_EQ(storetest::modeOf(data()), 0700u);
}

TEST_F(TaskStoreTest, PhoneStartedTasksAreWrittenOnceAfterTheDelay) {
    auto& s = open();
    for (const char* id : {"codex:1", "codex:2", "codex:3"}) {
        auto t = makeTask(id, TaskSource::codex, "/home/u/app");
        t.origin = TaskOrigin::watch;
        s.upsert(t);
    }
    run();
    EXPECT_FALSE(std::filesystem::exists(data() / "phone-tasks.json"));
    advance(1s);
    auto saved = PhoneTaskArchive::load(data() / "phone-tasks.json");
    EXPECT_EQ(saved.size(), 3u);
    EXPECT_EQ(s.phoneStartedTasks().size(), 3u);
    // A flush writes at once, and the cancelled delayed write does nothing later.
    s.notePhoneStarted("codex:4");
    s.flushPendingSaves();
    EXPECT_EQ(PhoneTaskArchive::load(data() / "phone-tasks.json").size(), 4u);
    std::filesystem::remove(data() / "phone-tasks.json");
    advance(2s);
    EXPECT_FALSE(std::filesystem::exists(data() / "phone-tasks.json"));
}

TEST_F(TaskStoreTest, DecorationDerivesProjectOutsideAndAutoApprove) {
    auto& s = open();
    s.setAutoApprove(true, "/tmp");
    s.setAutoApprove(true, "/home/u/app");
    s.upsert(makeTask("codex:tmp", TaskSource::codex, "/tmp"));
    s.upsert(makeTask("codex:app", TaskSource::codex, "/home/u/app"));
    s.upsert(makeTask("codex:other", TaskSource::codex, "/home/u/other"));
    EXPECT_EQ(s.task("codex:tmp")->outsideProject, true);
    EXPECT_EQ(s.task("codex:tmp")->autoApprove, std::nullopt);
    EXPECT_EQ(s.task("codex:app")->autoApprove, true);
    EXPECT_EQ(s.task("codex:app")->outsideProject, std::nullopt);
    EXPECT_EQ(s.task("codex:other")->autoApprove, std::nullopt);
    EXPECT_TRUE(s.autoApproves("codex:app", std::nullopt));
    EXPECT_FALSE(s.autoApproves("codex:other", "/home/u/app"));  // the stored record decides
    EXPECT_TRUE(s.autoApproves("codex:unknown", " /home/u/app"));
    EXPECT_FALSE(s.autoApproves("codex:unknown", "/home/u/app/"));  // compared as given
    EXPECT_TRUE(s.setAutoApprove(true, "/home/u/app").empty());
    EXPECT_EQ(AutoApproveArchive::load(data() / "auto-approve.json"), (std::set<std::string>{"/home/u/app", "/tmp"}));
}

TEST_F(TaskStoreTest, WorktreeTasksFileUnderTheirCheckoutButCraftedOnesInheritNothing) {
    auto repo = tmp / "src/app";
    storetest::makeRepository(repo);
    auto wt = tmp / "h/.tool/worktrees/ab12/app";
    std::filesystem::create_directories(wt.parent_path());
    storetest::git(repo, {"worktree", "add", "-q", "-b", "feature", wt.string()});
    auto crafted = tmp / "evil/worktrees/app";
    storetest::writeFile(crafted / ".git", "gitdir: " + (repo / ".git/worktrees/app").string() + "\n");
    auto gone = tmp / "gone/worktrees/zz/app";  // deleted worktree, found by its name only

    auto& s = open();
    s.setAutoApprove(true, repo.string());
    s.upsert(makeTask("codex:wt", TaskSource::codex, wt.string()));
    s.upsert(makeTask("codex:evil", TaskSource::codex, crafted.string()));
    s.upsert(makeTask("codex:gone", TaskSource::codex, gone.string()));

    auto t = *s.task("codex:wt");
    EXPECT_EQ(t.projectPath, repo.string());
    EXPECT_EQ(t.projectName, "app");
    EXPECT_EQ(t.worktreePath, wt.string());
    EXPECT_EQ(t.autoApprove, true);
    EXPECT_EQ(s.projectPath(wt.string()), repo.string());

    auto evil = *s.task("codex:evil");
    EXPECT_EQ(evil.projectPath, crafted.string());
    EXPECT_EQ(evil.autoApprove, std::nullopt);
    EXPECT_FALSE(s.autoApproves("codex:other", crafted.string()));

    auto byName = *s.task("codex:gone");
    EXPECT_EQ(byName.projectPath, repo.string());  // filed under the project for display
    EXPECT_EQ(byName.autoApprove, std::nullopt);   // but never auto-approved
    EXPECT_FALSE(s.autoApproves("codex:other", gone.string()));
    EXPECT_EQ(s.worktreePaths(repo.string()), (std::vector<std::string>{gone.string(), wt.string()}));
}

TEST_F(TaskStoreTest, VisibleOrderFoldersAndAgentId) {
    auto& s = open();
    s.upsert(makeTask("codex:b", TaskSource::codex, "/a/b", TaskStatus::waitingInput, "2025-01-02T03:04:05Z"));
    s.upsert(makeTask("codex:a", TaskSource::codex, "/a/b/c", TaskStatus::running, "2025-01-02T03:04:05Z"));
    s.upsert(makeTask("codex:c", TaskSource::codex, "/a/bc", TaskStatus::waitingApproval, "2025-01-03T00:00:00Z"));
    std::vector<std::string> order;
    for (const auto& t : s.visibleTasks()) order.push_back(t.id);
    EXPECT_EQ(order, (std::vector<std::string>{"codex:c", "codex:a", "codex:b"}));
    EXPECT_EQ(s.tasks("/a/b").size(), 2u);
    EXPECT_EQ(s.tasks("/").size(), 3u);
    EXPECT_EQ(s.waitingTaskCount(), 2u);

    auto& phone = subscribe();
    s.updateAgentId("agent-1");
    const auto visible = s.visibleTasks();
    s.sync(TaskSource::codex, {visible.begin(), visible.end()}, {makeProject("/a/b")});
    take(phone);
    s.updateAgentId("agent-2");
    EXPECT_TRUE(take(phone).empty());
    EXPECT_EQ(s.identity().agentId, "agent-2");
    EXPECT_EQ(s.task("codex:a")->agentId, "agent-2");
    ASSERT_EQ(s.projects().size(), 1u);
    EXPECT_EQ(s.projects()[0].agentId, "agent-2");
}

// The store keeps the snapshot's order as tasks change; it must always equal a plain sort of
// the records (updatedAt descending, then id), through upserts that move a task, removals by a
// source's list and by forgetting, re-adds, hidden sources and re-decoration.
TEST_F(TaskStoreTest, SnapshotOrderMatchesAPlainSortThroughChanges) {
    auto& s = open();
    auto expected = [&s] {
        std::vector<TaskRecord> all;
        for (const auto& t : s.tasks("/"))
            if (s.isSourceEnabled(t.source)) all.push_back(t);
        std::sort(all.begin(), all.end(), [](const TaskRecord& a, const TaskRecord& b) {
            if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
            return a.id < b.id;
        });
        return all;
    };
    // A snapshot on its way to the phone keeps what it showed while the store changes on.
    std::optional<std::pair<Snapshot, std::string>> earlier;
    auto check = [&](const std::string& step) {
        if (earlier) {
            EXPECT_EQ(ProtocolJSON::encode(earlier->first), earlier->second) << step;
        }
        const auto want = expected();
        EXPECT_EQ(s.visibleTasks(), want) << step;
        const auto snapshot = s.makeSnapshot();
        EXPECT_EQ(snapshot.tasks, want) << step;
        Snapshot plain = snapshot;
        plain.tasks = want;
        EXPECT_EQ(ProtocolJSON::encode(snapshot), ProtocolJSON::encode(plain)) << step;
        earlier.emplace(snapshot, ProtocolJSON::encode(snapshot));
    };
    // A few instants only, so that many tasks tie and the id decides.
    auto at = [](int minute) { return "2025-01-02T03:0" + std::to_string(minute % 4) + ":00Z"; };
    std::uint32_t seed = 7;
    auto next = [&seed](std::uint32_t below) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % below;
    };
    std::vector<TaskRecord> codex;
    for (int i = 0; i < 40; ++i) {
        auto source = i % 3 == 0 ? TaskSource::claude : TaskSource::codex;
        auto t = makeTask(std::string(rawValue(source)) + ":" + std::to_string(i), source, "/p/" + std::to_string(i % 5),
                          TaskStatus::running, at(i));
        if (source == TaskSource::codex) codex.push_back(t);
        s.upsert(t, false);
    }
    check("filled");
    for (int round = 0; round < 300; ++round) {
        const int i = static_cast<int>(next(50));
        const auto source = i % 3 == 0 ? TaskSource::claude : TaskSource::codex;
        const std::string id = std::string(rawValue(source)) + ":" + std::to_string(i);
        switch (next(4)) {
        case 0:
        case 1: {  // a new updatedAt, or a re-add of a removed task
            s.upsert(makeTask(id, source, "/p/" + std::to_string(i % 5), TaskStatus::running, at(static_cast<int>(next(4)))),
                     false);
            break;
        }
        case 2: s.forgetTask(id); break;
        case 3: {  // codex's list without some of its tasks
            std::vector<TaskRecord> kept;
            for (const auto& t : s.tasks("/"))
                if (t.source == TaskSource::codex && next(5) != 0) kept.push_back(t);
            s.sync(TaskSource::codex, kept, {});
            break;
        }
        }
        check("round " + std::to_string(round));
        if (::testing::Test::HasFailure()) return;
    }
    s.setConnector(ConnectorKind::claude, false);
    check("claude disabled");
    s.setAgentWorkspace("/p/1", TaskSource::codex);
    check("re-decorated");
    s.setConnector(ConnectorKind::claude, true);
    check("claude enabled");
}

asio::awaitable<void> upsertFromElsewhere(std::shared_ptr<TaskStore> store, TaskRecord record, std::size_t* events) {
    auto body = [store, record] { return store->upsert(record); };
    auto result = co_await store->onStore(std::move(body));
    *events = result.size();
}

TEST_F(TaskStoreTest, CallersOnOtherExecutorsHopToTheStore) {
    auto& s = open();
    asio::io_context other;
    std::size_t events = 0;
    spawnTask(other.get_executor(), "test.caller",
              upsertFromElsewhere(store, makeTask("codex:a", TaskSource::codex, "/home/u/app"), &events));
    other.poll();
    EXPECT_FALSE(s.task("codex:a"));  // not yet: the body runs on the store's executor
    run();
    other.restart();
    other.poll();
    EXPECT_EQ(events, 1u);
    EXPECT_TRUE(s.task("codex:a"));
}

TEST(TaskStoreFiles, DefaultsLieInTheDataFolder) {
    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    auto files = TaskStore::Files::defaults();
    EXPECT_EQ(files.artifacts, std::filesystem::path("/x/data/wendro/artifacts.json"));
    EXPECT_EQ(files.phoneTasks, std::filesystem::path("/x/data/wendro/phone-tasks.json"));
    EXPECT_EQ(files.autoApprove, std::filesystem::path("/x/data/wendro/auto-approve.json"));
    EXPECT_EQ(files.hiddenTasks, std::filesystem::path("/x/data/wendro/hidden-tasks.json"));
    EXPECT_EQ(WorktreeResolver::defaultArchiveURL(), std::filesystem::path("/x/data/wendro/worktrees.json"));
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace wendro
