#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

#include "WendroProtocol/ListDismissals.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/TaskStore/ArtifactArchive.hpp"
#include "WendroConnectorKit/TaskStoreFixture.hpp"

namespace wendro {
namespace {
using namespace std::chrono_literals;
using storetest::kinds;
using storetest::makeProject;
using storetest::makeTask;
using Kind = Event::Kind;

class TaskStoreThemes : public storetest::StoreFixture {};

Artifact artifact(std::string id, ArtifactKind kind = ArtifactKind::file, std::string createdAt = "2025-01-02T00:00:00Z") {
    return Artifact{.id = std::move(id), .kind = kind, .title = "t", .createdAt = std::move(createdAt)};
}

std::vector<std::string> ids(const std::vector<Artifact>& list) {
    std::vector<std::string> out;
    for (auto& a : list) out.push_back(a.id);
    return out;
}

TEST_F(TaskStoreThemes, SnapshotDescribesThisHost) {
    auto& s = open();
    s.upsert(makeTask("codex:a", TaskSource::codex, "/home/u/app"));
    auto acp = makeTask("acp:x:1", TaskSource::acp, "/home/u/app");
    acp.connectorId = "x";
    s.upsert(acp);
    s.sync(TaskSource::codex, {makeTask("codex:a", TaskSource::codex, "/home/u/app")},
           {makeProject("/home/u/app"), makeProject("/tmp")});
    s.setProjectsRoot("/home/u/code");
    auto& phone = subscribe();
    s.publishSnapshot();
    auto events = take(phone);
    ASSERT_EQ(events.size(), 1u);
    const auto& snap = *events[0].payload<Snapshot>();
    EXPECT_EQ(snap.generatedAt, ProtocolJSON::timestamp(clock.now()));
    ASSERT_EQ(snap.agents.size(), 1u);
    const auto& info = snap.agents[0];
    EXPECT_EQ(info.name, "studio");
    EXPECT_EQ(info.appVersion, "1.2.3");
    EXPECT_EQ(info.platform.rawValue(), "linux");
    EXPECT_TRUE(info.online);
    EXPECT_EQ(info.lastSeenAt, snap.generatedAt);
    EXPECT_EQ(info.worktrees, true);
    EXPECT_EQ(info.workspace, std::nullopt);
    EXPECT_EQ(info.canRemoveProjects, true);
    EXPECT_EQ(info.canRestartConnectors, true);
    EXPECT_EQ(info.projectsRoot, "/home/u/code");
    EXPECT_EQ(info.connectors.size(), 8u);  // six built-in rows and two ACP agents
    EXPECT_EQ(info.connectors[0].taskCount, 1);
    EXPECT_EQ(info.connectors[6].connectorId, "x");
    EXPECT_EQ(info.connectors[6].taskCount, 1);
    EXPECT_EQ(snap.tasks.size(), 2u);
    ASSERT_EQ(snap.projects.size(), 1u);  // /tmp is outside any project
    EXPECT_EQ(snap.seq, 0);
    EXPECT_NE(phone.wire[0].find(R"("capabilities":{"previews":false,"remoteControl":false})"), std::string::npos);
}

TEST_F(TaskStoreThemes, ProjectListRules) {
    auto& s = open();
    std::vector<Project> many;
    for (int i = 0; i < 31; ++i)
        many.push_back(makeProject("/home/u/p" + std::to_string(i),
                                   "2025-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "T00:00:00Z"));
    many.push_back(makeProject("/home/u/p5", "2025-12-01T00:00:00Z"));  // same id, later use wins
    s.setAutoApprove(true, "/home/u/p5");
    s.sync(TaskSource::codex, {}, many);
    auto list = s.projects();
    ASSERT_EQ(list.size(), 30u);
    EXPECT_EQ(list[0].path, "/home/u/p5");
    EXPECT_EQ(list[0].autoApprove, true);
    EXPECT_EQ(list[1].autoApprove, std::nullopt);
    EXPECT_EQ(list.back().path, "/home/u/p1");  // p0, the oldest, dropped
    // A workspace of one source is outside for the projects of every source.
    EXPECT_EQ(kinds(s.setAgentWorkspace("/home/u/p5", TaskSource::openclaw)), std::vector<Kind>{Kind::snapshot});
    EXPECT_EQ(s.projects()[0].path, "/home/u/p30");
    EXPECT_TRUE(s.setAgentWorkspace(std::nullopt, TaskSource::pi).empty());
    EXPECT_TRUE(s.setProjectsRoot(std::nullopt).empty());
    EXPECT_EQ(s.projectPath(" \n"), std::nullopt);
    EXPECT_EQ(s.projectPath("/home/u/proj/"), "/home/u/proj/");
    EXPECT_EQ(s.projectPath("~"), std::nullopt);
}

TEST_F(TaskStoreThemes, RemovingAProject) {
    auto& s = open();
    auto& phone = subscribe();
    auto t = makeTask("codex:a", TaskSource::codex, "/home/u/app", TaskStatus::completed, "2025-01-05T00:00:00Z");
    t.lastMessage = "done";
    s.sync(TaskSource::codex, {t}, {makeProject("/home/u/app", "2025-01-03T00:00:00Z")});
    take(phone);
    s.removeProject("/home/u/app");
    auto events = take(phone);
    ASSERT_EQ(kinds(events), std::vector<Kind>{Kind::snapshot});
    EXPECT_TRUE(events[0].payload<Snapshot>()->projects.empty());
    EXPECT_TRUE(events[0].payload<Snapshot>()->tasks.empty());
    EXPECT_EQ(storetest::modeOf(data() / "removed-projects.json"), 0600u);
    s.removeProject("/home/u/app");  // again: nothing
    EXPECT_TRUE(take(phone).empty());
    // Updates of dismissed tasks are not delivered; a removal is.
    auto same = t;
    same.title = "renamed";
    s.upsert(same);
    EXPECT_TRUE(take(phone).empty());

    for (const char* path : {"/home/u", "~", "/nowhere"}) {
        try {
            s.removeProject(path);
            ADD_FAILURE() << path;
        } catch (const ConnectorError& e) {
            EXPECT_EQ(e.message(), "本机没有这个项目") << path;
            EXPECT_FALSE(e.containsPrivateDetail());
        }
    }
    // Newer activity revives the project and its tasks.
    auto newer = t;
    newer.updatedAt = "2025-02-01T00:00:00Z";
    EXPECT_EQ(kinds(s.upsert(newer)), (std::vector<Kind>{Kind::taskUpdated, Kind::snapshot}));
    EXPECT_EQ(s.projects().size(), 1u);
}

TEST_F(TaskStoreThemes, RestartRestoresHiddenAutoApprovedAndRemovedState) {
    auto tasks = std::vector<TaskRecord>{
        makeTask("codex:keep", TaskSource::codex, "/home/u/app"),
        makeTask("codex:hide", TaskSource::codex, "/home/u/app"),
        makeTask("codex:gone", TaskSource::codex, "/home/u/old", TaskStatus::completed, "2025-01-01T00:00:00Z"),
    };
    auto projects = std::vector<Project>{makeProject("/home/u/app"), makeProject("/home/u/old", "2025-01-01T00:00:00Z")};
    auto& s = open();
    s.sync(TaskSource::codex, tasks, projects);
    s.hideTask("codex:hide");
    s.setAutoApprove(true, "/home/u/app");
    s.removeProject("/home/u/old");
    s.recordArtifact(artifact("f1"), "codex:keep", std::nullopt);
    s.flushPendingSaves();
    auto visible = s.visibleTasks();
    auto list = s.projects();

    store.reset();
    auto& again = open();
    again.sync(TaskSource::codex, tasks, projects);
    EXPECT_EQ(again.visibleTasks(), visible);
    EXPECT_EQ(again.projects(), list);
    EXPECT_TRUE(again.isHidden("codex:hide"));
    EXPECT_EQ(ids(again.artifacts("codex:keep")), std::vector<std::string>{"f1"});
    EXPECT_EQ(again.task("codex:keep")->autoApprove, true);
    for (auto f : {"hidden-tasks.json", "auto-approve.json", "removed-projects.json", "artifacts.json"})
        EXPECT_EQ(storetest::modeOf(data() / f), 0600u) << f;
}

// A phone turn live at the shutdown comes back after a restart as interrupted with what it had
// streamed, whatever the agent's own store makes of it, until a new turn starts.
TEST_F(TaskStoreThemes, ATurnCutByTheShutdownStaysInterruptedWithItsText) {
    auto& s = open();
    const std::string at = ProtocolJSON::timestamp(clock.now());
    TaskRecord streaming = makeTask("claude:p", TaskSource::claude, "/home/u/app", TaskStatus::running, at);
    streaming.origin = TaskOrigin::watch;
    streaming.controllable = true;
    streaming.lastMessage = "Half an ans";
    TaskRecord asking = makeTask("codex:w", TaskSource::codex, "/home/u/app", TaskStatus::waitingApproval, at);
    asking.origin = TaskOrigin::watch;
    asking.controllable = true;
    asking.lastMessage = "Asking first";
    asking.pendingRequest = PendingRequest{.id = "#0", .summary = "touch x"};
    TaskRecord desk = makeTask("codex:d", TaskSource::codex, "/home/u/app", TaskStatus::running, at);
    for (const auto& task : {streaming, asking, desk}) s.upsert(task);

    s.noteCutTurns();
    // What a connector's stop reports of the turn is the cut turn too.
    TaskRecord stopped = streaming;
    stopped.status = TaskStatus::completed;
    stopped.lastMessage.reset();
    s.upsert(stopped);
    EXPECT_EQ(s.task("claude:p")->status, TaskStatus::interrupted);
    EXPECT_EQ(s.task("claude:p")->lastMessage, "Half an ans");
    s.flushPendingSaves();
    EXPECT_EQ(storetest::modeOf(data() / "cut-turns.json"), 0600u);

    store.reset();
    auto& again = open();
    // The readers find the sessions as finished ones, without the streamed text.
    TaskRecord read = stopped;
    TaskRecord thread = asking;
    thread.status = TaskStatus::interrupted;
    thread.lastMessage.reset();
    thread.pendingRequest.reset();
    TaskRecord deskRead = desk;
    deskRead.status = TaskStatus::completed;
    again.upsert(read);
    again.sync(TaskSource::codex, {thread, deskRead}, {});
    EXPECT_EQ(again.task("claude:p")->status, TaskStatus::interrupted);
    EXPECT_EQ(again.task("claude:p")->lastMessage, "Half an ans");
    EXPECT_EQ(again.task("codex:w")->status, TaskStatus::interrupted);
    EXPECT_EQ(again.task("codex:w")->lastMessage, "Asking first");
    EXPECT_FALSE(again.task("codex:w")->pendingRequest);
    EXPECT_EQ(again.task("codex:d")->status, TaskStatus::completed) << "a computer session was not cut";

    // A follow-up's turn is the connector's to tell; a list updated well after the cut is a later turn.
    TaskRecord followUp = read;
    followUp.status = TaskStatus::running;
    again.upsert(followUp);
    followUp.status = TaskStatus::completed;
    followUp.lastMessage = "All of it";
    again.upsert(followUp);
    EXPECT_EQ(again.task("claude:p")->status, TaskStatus::completed);
    EXPECT_EQ(again.task("claude:p")->lastMessage, "All of it");
    thread.status = TaskStatus::completed;
    thread.updatedAt = ProtocolJSON::timestamp(clock.now() + 5min);
    again.sync(TaskSource::codex, {thread, deskRead}, {});
    EXPECT_EQ(again.task("codex:w")->status, TaskStatus::completed);

    store.reset();
    auto& third = open();
    third.upsert(read);
    EXPECT_EQ(third.task("claude:p")->status, TaskStatus::completed) << "the cut ended for good";
}

// A phone task keeps the phone's origin whatever road its record takes into the store: a reader's
// list, or a connector that built it as a computer session because it forgot the task over a restart.
TEST_F(TaskStoreThemes, APhoneTaskKeepsThePhonesOriginOnEveryRoad) {
    auto& s = open();
    TaskRecord mine = makeTask("claude:p", TaskSource::claude, "/home/u/app", TaskStatus::completed);
    mine.origin = TaskOrigin::watch;
    mine.controllable = true;
    s.upsert(mine);
    s.flushPendingSaves();

    store.reset();
    auto& again = open();
    auto& phone = subscribe();
    TaskRecord read = mine;
    read.origin = TaskOrigin::desktop;
    read.controllable = false;
    TaskRecord desk = makeTask("claude:d", TaskSource::claude, "/home/u/app", TaskStatus::completed);
    again.upsert(read);
    again.upsert(desk);
    EXPECT_EQ(again.task("claude:p")->origin, TaskOrigin::watch);
    EXPECT_TRUE(again.task("claude:p")->controllable);
    EXPECT_EQ(again.task("claude:d")->origin, TaskOrigin::desktop) << "a computer session stays the computer's";
    again.sync(TaskSource::claude, {read, desk}, {});
    EXPECT_EQ(again.task("claude:p")->origin, TaskOrigin::watch);
    for (const auto& event : take(phone)) {
        if (const auto* task = event.payload<TaskRecord>(); task && task->id == "claude:p") {
            EXPECT_EQ(task->origin, TaskOrigin::watch);
        }
    }
    for (const auto& task : again.makeSnapshot().tasks) {
        if (task.id == "claude:p") {
            EXPECT_EQ(task.origin, TaskOrigin::watch);
        }
    }
}

// A phone turn cut before the agent wrote anything down: no source ever reports it, and still it
// is listed after the restart, until the phone deletes it.
TEST_F(TaskStoreThemes, ACutTurnNoSourceReportsStaysListedUntilItIsDeleted) {
    auto& s = open();
    TaskRecord streaming = makeTask("hermes:p", TaskSource::hermes, "/home/u/app", TaskStatus::running,
                                    ProtocolJSON::timestamp(clock.now()));
    streaming.origin = TaskOrigin::watch;
    streaming.controllable = true;
    streaming.title = "the prompt";
    streaming.lastMessage = "Half";
    s.upsert(streaming);
    s.noteCutTurns();
    s.flushPendingSaves();

    store.reset();
    auto& again = open();
    // The agent's list never has it.
    TaskRecord other = makeTask("hermes:d", TaskSource::hermes, "/home/u/app", TaskStatus::completed);
    again.sync(TaskSource::hermes, {other}, {});
    auto listed = again.task("hermes:p");
    ASSERT_TRUE(listed) << "back from its cut with the agent's first list";
    EXPECT_EQ(listed->status, TaskStatus::interrupted);
    EXPECT_EQ(listed->title, "the prompt");
    EXPECT_EQ(listed->lastMessage, "Half");
    EXPECT_EQ(listed->origin, TaskOrigin::watch);
    again.sync(TaskSource::hermes, {other}, {});
    ASSERT_EQ(again.visibleTasks().size(), 2u);
    EXPECT_EQ(again.task("hermes:p")->status, TaskStatus::interrupted);

    store.reset();
    auto& third = open();
    third.sync(TaskSource::hermes, {}, {});
    ASSERT_TRUE(third.task("hermes:p")) << "listed after a second restart";
    third.hideTask("hermes:p");
    store.reset();
    auto& fourth = open();
    EXPECT_FALSE(fourth.task("hermes:p")) << "deleted for good";
    fourth.sync(TaskSource::hermes, {}, {});
    EXPECT_TRUE(fourth.visibleTasks().empty());
}

// A phone task whose run failed before the agent recorded anything (never logged in, a crash at
// start): the agent's lists never have it, and still it stays listed with its reason, past the
// handoff deadline and after a restart, until the phone deletes it.
TEST_F(TaskStoreThemes, AFailedPhoneTaskNoSourceReportsStaysListedUntilItIsDeleted) {
    auto& s = open();
    TaskRecord live = makeTask("pi:p", TaskSource::pi, "/home/u/app", TaskStatus::running,
                               ProtocolJSON::timestamp(clock.now()));
    live.origin = TaskOrigin::watch;
    live.controllable = true;
    live.title = "say hi";
    s.takeLiveOwnership("pi:p", std::nullopt);
    s.upsert(live);
    TaskRecord failed = live;
    failed.status = TaskStatus::failed;
    failed.lastMessage = "No API key found";
    s.upsert(failed);
    s.releaseLiveOwnership("pi:p", std::nullopt);
    advance(std::chrono::seconds(60));
    TaskRecord other = makeTask("pi:d", TaskSource::pi, "/home/u/app", TaskStatus::completed);
    s.sync(TaskSource::pi, {other}, {});
    auto listed = s.task("pi:p");
    ASSERT_TRUE(listed) << "removed once the handoff was over";
    EXPECT_EQ(listed->status, TaskStatus::failed);
    EXPECT_EQ(listed->lastMessage, "No API key found");
    s.flushPendingSaves();

    store.reset();
    auto& again = open();
    again.sync(TaskSource::pi, {other}, {});
    listed = again.task("pi:p");
    ASSERT_TRUE(listed) << "listed after the restart";
    EXPECT_EQ(listed->status, TaskStatus::failed);
    EXPECT_EQ(listed->lastMessage, "No API key found");
    EXPECT_EQ(listed->title, "say hi");
    EXPECT_EQ(listed->origin, TaskOrigin::watch);
    // A reader that finds the session afterwards cannot make the failure a success.
    TaskRecord read = failed;
    read.status = TaskStatus::completed;
    read.lastMessage = "Not logged in";
    again.sync(TaskSource::pi, {other, read}, {});
    EXPECT_EQ(again.task("pi:p")->status, TaskStatus::failed);
    // A stopped run that then fails stays stopped.
    TaskRecord stopped = makeTask("pi:s", TaskSource::pi, "/home/u/app", TaskStatus::running,
                                  ProtocolJSON::timestamp(clock.now()));
    stopped.origin = TaskOrigin::watch;
    again.upsert(stopped);
    stopped.status = TaskStatus::interrupted;
    again.upsert(stopped);
    stopped.status = TaskStatus::failed;
    again.upsert(stopped);
    EXPECT_EQ(again.task("pi:s")->status, TaskStatus::interrupted);

    again.hideTask("pi:p");
    store.reset();
    auto& third = open();
    third.sync(TaskSource::pi, {other}, {});
    EXPECT_FALSE(third.task("pi:p")) << "deleted for good";
}

// Only the host holds a failed phone task its agent's list never showed; once the list shows the
// session, the agent holds it too.
TEST_F(TaskStoreThemes, AFailedPhoneTaskIsTheHostsAloneWhileItsAgentListsNoSessionOfIt) {
    auto& s = open();
    TaskRecord live = makeTask("pi:p", TaskSource::pi, "/home/u/app", TaskStatus::running,
                               ProtocolJSON::timestamp(clock.now()));
    live.origin = TaskOrigin::watch;
    s.upsert(live);
    TaskRecord failed = live;
    failed.status = TaskStatus::failed;
    failed.lastMessage = "No API key found";
    s.upsert(failed);
    EXPECT_FALSE(s.keptOnlyByHost("pi:p")) << "the agent's store was never read";
    s.restoreCutTurns(TaskSource::pi);
    EXPECT_TRUE(s.keptOnlyByHost("pi:p")) << "the agent keeps no store";
    TaskRecord other = makeTask("pi:d", TaskSource::pi, "/home/u/app", TaskStatus::completed);
    s.sync(TaskSource::pi, {other}, {});
    EXPECT_TRUE(s.keptOnlyByHost("pi:p"));
    EXPECT_FALSE(s.keptOnlyByHost("pi:d")) << "not the phone's";
    s.sync(TaskSource::pi, {other, failed}, {});
    EXPECT_FALSE(s.keptOnlyByHost("pi:p")) << "listed";
    s.sync(TaskSource::pi, {other}, {});
    EXPECT_TRUE(s.keptOnlyByHost("pi:p"));
}

// A stop ends the turn as `interrupted`: a reader that later finds the session finished, before and
// after a restart, changes nothing and rings nothing; a new turn does.
TEST_F(TaskStoreThemes, AStopStaysAStopWhateverTheAgentsStoreSays) {
    auto& s = open();
    auto& phone = subscribe();
    TaskRecord live = makeTask("hermes:p", TaskSource::hermes, "/home/u/app", TaskStatus::running,
                               ProtocolJSON::timestamp(clock.now()));
    live.origin = TaskOrigin::watch;
    live.controllable = true;
    s.sync(TaskSource::hermes, {}, {});  // synced before: a list may ring
    s.upsert(live);
    TaskRecord stopped = live;
    stopped.status = TaskStatus::interrupted;
    s.upsert(stopped);
    advance(std::chrono::seconds(2));
    stopped.lastMessage = "stopped";
    stopped.updatedAt = ProtocolJSON::timestamp(clock.now());
    s.upsert(stopped);
    take(phone);
    TaskRecord read = stopped;
    read.status = TaskStatus::completed;
    read.lastMessage = "stopped";
    read.origin = TaskOrigin::desktop;
    s.sync(TaskSource::hermes, {read}, {});
    EXPECT_EQ(s.task("hermes:p")->status, TaskStatus::interrupted);
    EXPECT_EQ(s.task("hermes:p")->lastMessage, "stopped");
    for (const auto& event : take(phone)) EXPECT_NE(event.kind(), Kind::notify);

    store.reset();
    auto& again = open();
    again.sync(TaskSource::hermes, {read}, {});
    EXPECT_EQ(again.task("hermes:p")->status, TaskStatus::interrupted) << "a stop outlives the restart";
    // Another turn at the computer, read well after the stop.
    read.updatedAt = ProtocolJSON::timestamp(clock.now() + std::chrono::minutes(5));
    again.sync(TaskSource::hermes, {read}, {});
    EXPECT_EQ(again.task("hermes:p")->status, TaskStatus::completed);
    // A stop of a task whose turn the store never saw live is no stop: the agent's store decides.
    TaskRecord old = makeTask("hermes:o", TaskSource::hermes, "/home/u/app", TaskStatus::interrupted);
    again.upsert(old);
    old.status = TaskStatus::completed;
    again.sync(TaskSource::hermes, {read, old}, {});
    EXPECT_EQ(again.task("hermes:o")->status, TaskStatus::completed);
}

TEST_F(TaskStoreThemes, ArtifactsOfATask) {
    auto& s = open();
    auto& phone = subscribe();
    s.upsert(makeTask("codex:a", TaskSource::codex, "/home/u/app"));
    take(phone);
    auto long81 = artifact("long");
    long81.title = std::string(80, 'x') + "好";
    auto change = s.recordArtifact(long81, "codex:a", std::nullopt);
    EXPECT_EQ(s.artifacts("codex:a")[0].title, std::string(80, 'x'));
    EXPECT_EQ(kinds(take(phone)), std::vector<Kind>{Kind::taskUpdated});

    s.recordArtifact(artifact("fa"), "codex:a", "A");
    s.recordArtifact(artifact("pa", ArtifactKind::preview), "codex:a", "A");
    s.recordArtifact(artifact("pb", ArtifactKind::preview), "codex:a", "B");
    change = s.recordArtifact(artifact("pa2", ArtifactKind::preview), "codex:a", "A");
    EXPECT_EQ(ids(change.displaced), std::vector<std::string>{"pa"});
    EXPECT_EQ(ids(s.artifacts("codex:a")), (std::vector<std::string>{"pa2", "pb", "fa", "long"}));
    change = s.recordArtifact(artifact("long"), "codex:a", std::nullopt);  // same id: moved to the front
    EXPECT_TRUE(change.displaced.empty());
    EXPECT_EQ(s.artifacts("codex:a")[0].title, "t");
    for (int i = 0; i < 6; ++i) s.recordArtifact(artifact("n" + std::to_string(i)), "codex:a", std::nullopt);
    change = s.recordArtifact(artifact("n6"), "codex:a", std::nullopt);
    EXPECT_EQ(ids(change.displaced), std::vector<std::string>{"fa"});  // the eleventh, the oldest
    EXPECT_EQ(s.artifacts("codex:a").size(), 10u);

    auto removal = s.removeArtifact("codex:a", "n6");
    EXPECT_EQ(kinds(removal.events), std::vector<Kind>{Kind::taskUpdated});
    EXPECT_EQ(removal.remaining.size(), 9u);
    EXPECT_TRUE(s.removeArtifact("codex:a", "nope").events.empty());
    EXPECT_TRUE(s.removeArtifact("codex:none", "n1").events.empty());
    for (auto& a : s.artifacts("codex:a")) s.removeArtifact("codex:a", a.id);
    EXPECT_EQ(s.task("codex:a")->artifacts, std::nullopt);
    take(phone);
    EXPECT_EQ(phone.wire.back().find("\"artifacts\""), std::string::npos);
}

TEST_F(TaskStoreThemes, ArtifactTasksAreCappedAtTwoHundred) {
    auto& s = open();
    for (int i = 0; i < 200; ++i)
        s.recordArtifact(
            artifact("a" + std::to_string(i), ArtifactKind::file, i < 2 ? "2025-01-01T00:00:00Z" : "2025-01-02T00:00:00Z"),
            "codex:t" + std::to_string(i), std::nullopt);
    auto change = s.recordArtifact(artifact("new", ArtifactKind::file, "2024-01-01T00:00:00Z"), "codex:new", std::nullopt);
    // t0 and t1 share the oldest newest-artifact time; the smaller task id goes first.
    EXPECT_EQ(ids(change.displaced), std::vector<std::string>{"a0"});
    EXPECT_TRUE(s.artifacts("codex:t0").empty());
    EXPECT_FALSE(s.artifacts("codex:t1").empty());
    EXPECT_FALSE(s.artifacts("codex:new").empty());
}

TEST_F(TaskStoreThemes, ArtifactSavesAreBatchedAndExpiredOnesDropped) {
    auto& s = open();
    s.upsert(makeTask("codex:a", TaskSource::codex, "/home/u/app"));
    for (int i = 0; i < 5; ++i) s.recordArtifact(artifact("f" + std::to_string(i)), "codex:a", std::nullopt);
    run();
    EXPECT_FALSE(std::filesystem::exists(data() / "artifacts.json"));
    advance(1s);
    EXPECT_EQ(ArtifactArchive::load(data() / "artifacts.json", clock.now())["codex:a"].size(), 5u);

    auto expiring = artifact("exp");
    expiring.expiresAt = ProtocolJSON::timestamp(clock.now() + 10s);
    auto unreadable = artifact("odd");
    unreadable.expiresAt = "someday";
    s.recordArtifact(expiring, "codex:a", std::nullopt);
    s.recordArtifact(unreadable, "codex:a", std::nullopt);
    advance(10s);
    auto events = s.expireArtifacts();
    EXPECT_EQ(kinds(events), std::vector<Kind>{Kind::taskUpdated});
    auto left = ids(s.artifacts("codex:a"));
    EXPECT_EQ(std::count(left.begin(), left.end(), "exp"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "odd"), 1);
}

TEST_F(TaskStoreThemes, SwitchingConnectorsOff) {
    auto& s = open();
    auto& phone = subscribe();
    s.sync(TaskSource::codex,
           {makeTask("codex:1", TaskSource::codex, "/home/u/a"), makeTask("codex:2", TaskSource::codex, "/home/u/a"),
            makeTask("codex:3", TaskSource::codex, "/home/u/a")},
           {makeProject("/home/u/a")});
    s.takeLiveOwnership("codex:2", OwnerToken::random());
    auto x1 = makeTask("acp:x:1", TaskSource::acp, "/home/u/a");
    x1.connectorId = "x";
    auto x2 = x1;
    x2.id = "acp:x:2";
    auto xy = x1;
    xy.id = "acp:xy:1";
    xy.connectorId = "xy";
    s.syncAcp({x2, x1, xy}, {}, {"x", "xy"});
    take(phone);

    auto command = Command::make(Command::SetConnectorEnabled{.connector = ConnectorKind::codex, .enabled = false},
                                 "2025-01-01T00:00:00Z", "cmd-1", "agent-1");
    auto outcome = s.handleSetConnectorEnabled(command);
    EXPECT_TRUE(outcome.result.ok);
    EXPECT_EQ(outcome.result.finishedAt, ProtocolJSON::timestamp(clock.now()));
    EXPECT_EQ(kinds(outcome.events),
              (std::vector<Kind>{Kind::taskRemoved, Kind::taskRemoved, Kind::taskRemoved, Kind::snapshot}));
    EXPECT_EQ(kinds(take(phone)), kinds(outcome.events));
    EXPECT_EQ(kinds(s.setConnector(ConnectorKind::codex, false)), std::vector<Kind>{Kind::snapshot});
    EXPECT_TRUE(s.upsert(makeTask("codex:4", TaskSource::codex, "/home/u/a")).empty());

    auto removed = s.setAcpAgent("x", false);
    ASSERT_EQ(kinds(removed), (std::vector<Kind>{Kind::taskRemoved, Kind::taskRemoved, Kind::snapshot}));
    EXPECT_EQ(removed[0].payload<Event::TaskRemoved>()->taskId, "acp:x:1");
    EXPECT_EQ(removed[1].payload<Event::TaskRemoved>()->taskId, "acp:x:2");
    EXPECT_TRUE(s.task("acp:xy:1"));
}

TEST_F(TaskStoreThemes, RefusedSetConnectorEnabledCommands) {
    using P = Command::SetConnectorEnabled;
    registry = std::make_shared<ConnectorRegistry>(std::vector<ConnectorDescriptor>{ConnectorDescriptor::placeholders()[0]});
    registry->setAcpEntries({{.id = "x", .displayName = "X"}});
    open();
    struct Case {
        Command command;
        const char* error;
    } cases[] = {
        {Command::make(P{.connector = ConnectorKind::codex}, "t", "c1", "someone-else"), "命令的目标电脑不是本机"},
        {Command::make(Command::FetchFile{.taskId = "codex:a", .messageId = "m", .path = "p"}, "t", "c2", "agent-1"),
         "这个版本的 Agent 还不支持 fetchFile"},
        {Command::make(P{.connector = ConnectorKind::acp}, "t", "c4", "agent-1"), "本机没有这个 ACP agent："},
        {Command::make(P{.connector = ConnectorKind::acp, .connectorId = "zz"}, "t", "c5", "agent-1"),
         "本机没有这个 ACP agent：zz"},
        {Command::make(P{.connector = ConnectorKind::pi}, "t", "c6", "agent-1"), "本机没有 pi 连接器"},
    };
    auto& phone = subscribe();
    for (auto& c : cases) {
        auto outcome = store->handleSetConnectorEnabled(c.command);
        EXPECT_FALSE(outcome.result.ok);
        EXPECT_EQ(outcome.result.error, c.error);
        EXPECT_EQ(outcome.result.commandId, c.command.id);
        EXPECT_TRUE(outcome.events.empty());
    }
    auto foreign = Command::make(P{}, "t", "c3", "other");
    EXPECT_EQ(store->handleSetConnectorEnabled(foreign).result.error, "命令的目标电脑不是本机");
    EXPECT_TRUE(take(phone).empty());
}

TEST_F(TaskStoreThemes, ConnectorDiagnosisStaysWhileFailed) {
    auto& s = open();
    auto t = makeTask("codex:a", TaskSource::codex, "/home/u/app", TaskStatus::failed);
    t.diagnosis = FailureDiagnosis::notSignedIn();
    s.upsert(t);
    auto without = t;
    without.diagnosis.reset();
    without.title = "again";
    s.upsert(without);
    EXPECT_EQ(s.task("codex:a")->diagnosis, t.diagnosis);
    without.status = TaskStatus::running;
    s.upsert(without);
    EXPECT_EQ(s.task("codex:a")->diagnosis, std::nullopt);
}

TEST_F(TaskStoreThemes, AcpListsNotifyOnlyForAgentsCoveredBefore) {
    auto& s = open();
    auto waiting = [](std::string id, std::string agent, std::string request) {
        auto t = makeTask(std::move(id), TaskSource::acp, "/home/u/app", TaskStatus::waitingApproval);
        t.connectorId = std::move(agent);
        t.pendingRequest = PendingRequest{.id = std::move(request), .summary = "s"};
        return t;
    };
    auto notifies = [](const std::vector<Event>& events) {
        return std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind() == Kind::notify; });
    };
    EXPECT_EQ(notifies(s.syncAcp({waiting("acp:x:1", "x", "r1")}, {}, {"x"})), 0);
    EXPECT_EQ(notifies(s.syncAcp({waiting("acp:x:1", "x", "r2"), waiting("acp:xy:1", "xy", "r1")}, {}, {"x", "xy"})), 1);
    EXPECT_EQ(notifies(s.syncAcp({waiting("acp:x:1", "x", "r2"), waiting("acp:xy:1", "xy", "r2")}, {}, {"x", "xy"})), 1);
    // An unknown ACP agent counts as switched off: its tasks never enter.
    EXPECT_TRUE(s.upsert(waiting("acp:zz:1", "zz", "r")).empty());
    EXPECT_EQ(s.syncAcp({waiting("acp:zz:1", "zz", "r")}, {}, {"zz"}).size(), 2u);  // removes x:1 and xy:1
}

TEST_F(TaskStoreThemes, ForgetAndWorkspaceChanges) {
    auto& s = open();
    auto& phone = subscribe();
    s.upsert(makeTask("openclaw:a", TaskSource::openclaw, "/home/u/.openclaw/workspace"));
    EXPECT_EQ(s.task("openclaw:a")->outsideProject, std::nullopt);
    take(phone);
    EXPECT_EQ(kinds(s.setAgentWorkspace("/home/u/.openclaw/workspace", TaskSource::openclaw)),
              std::vector<Kind>{Kind::snapshot});
    EXPECT_EQ(s.task("openclaw:a")->outsideProject, true);
    EXPECT_TRUE(s.setAgentWorkspace("/home/u/.openclaw/workspace", TaskSource::openclaw).empty());
    take(phone);
    EXPECT_EQ(kinds(s.forgetTask("openclaw:a")), std::vector<Kind>{Kind::taskRemoved});
    EXPECT_TRUE(s.forgetTask("openclaw:a").empty());
    EXPECT_EQ(kinds(take(phone)), std::vector<Kind>{Kind::taskRemoved});
}

TEST_F(TaskStoreThemes, RemovedProjectsFileIsReadEntryByEntry) {
    ListDismissals saved;
    auto t = makeTask("codex:s", TaskSource::codex, "/home/u/app");
    saved.dismissSession(t);
    saved.dismissProject("agent-1", "/home/u/gone", {}, "2025-01-01T00:00:00Z");
    auto doc = nlohmann::json::parse(ProtocolJSON::encode(saved));
    doc["projects"].push_back({{"agentId", 5}});  // damaged entry
    storetest::writeFile(data() / "removed-projects.json", doc.dump());
    auto& s = open();
    s.upsert(t);
    EXPECT_TRUE(s.visibleTasks().empty());  // the dismissed session
    s.sync(TaskSource::codex, {t}, {makeProject("/home/u/gone", "2024-01-01T00:00:00Z"), makeProject("/home/u/app")});
    ASSERT_EQ(s.projects().size(), 1u);
    EXPECT_EQ(s.projects()[0].path, "/home/u/app");

    storetest::writeFile(data() / "removed-projects.json", "not json");
    store.reset();
    auto& again = open();
    again.upsert(t);
    EXPECT_EQ(again.visibleTasks().size(), 1u);
}

}  // namespace
}  // namespace wendro
