#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"

#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"
#include "WendroConnectorKit/TaskStoreFixture.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"

#include "Support/RunAwaitable.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace wendro {
namespace {
using namespace std::chrono_literals;
using storetest::makeTask;

// Answers from a script, one step per read, on the blocking pool's thread.
class ScriptedSource : public SessionSnapshotSource {
public:
    enum class Step { tasks, unavailable, failure, locked, creating, corrupt };
    std::vector<Step> script;
    std::size_t tasksPerSnapshot = 2;
    TaskSource taskSource = TaskSource::hermes;
    std::mutex lock;
    std::size_t reads = 0;

    std::atomic<bool> hold{false};

    SessionSnapshot snapshot(const std::string& agentId) override {
        while (hold) std::this_thread::yield();  // a slow store, released by the test
        std::lock_guard g(lock);
        auto step = reads < script.size() ? script[reads] : Step::tasks;
        ++reads;
        if (step == Step::unavailable) throw SessionSourceUnavailable("没有找到 Hermes 的会话数据库");
        if (step == Step::failure) throw std::runtime_error("disk I/O error");
        if (step == Step::locked) throw SQLiteError(5, "database is locked");
        if (step == Step::creating) throw SessionSourceBusy("no table yet");
        if (step == Step::corrupt) throw SQLiteError(11, "database disk image is malformed");
        SessionSnapshot s;
        for (std::size_t i = 0; i < tasksPerSnapshot; ++i) {
            auto t = makeTask(std::string(rawValue(taskSource)) + ":" + std::to_string(i), taskSource, "/home/u/app");
            t.agentId = agentId;
            s.tasks.push_back(t);
        }
        s.projects = SessionFormatting::projects(s.tasks, agentId);
        return s;
    }
};

class SessionObserverTest : public storetest::StoreFixture {
protected:
    std::shared_ptr<SessionObserver> makeObserver() {
        open();
        return SessionObserver::make(
            TaskSource::hermes, "Hermes", store, [this] { return source; },
            [this]() -> asio::awaitable<double> {
                ++intervalAsks;
                co_return interval;
            },
            [this](const std::string& text) { statuses.push_back(text); }, pool, clock);
    }
    // Runs the io_context until `done` holds (the reads happen on the pool's thread).
    void runUntil(const std::function<bool()>& done) { ASSERT_TRUE(testsupport::runUntil(io, done)); }
    void refresh(SessionObserver& o) {
        bool finished = false;
        spawnTask(io.get_executor(), "test.refresh", refreshOnce(o.shared_from_this(), &finished));
        runUntil([&] { return finished; });
    }
    static asio::awaitable<void> refreshOnce(std::shared_ptr<SessionObserver> o, bool* finished) {
        co_await o->refresh();
        *finished = true;
    }
    static asio::awaitable<void> stopOnce(std::shared_ptr<SessionObserver> o, bool* finished) {
        co_await o->stop();
        *finished = true;
    }

    BlockingPool pool{1};
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    std::vector<std::string> statuses;
    double interval = 3;
    int intervalAsks = 0;
};

TEST_F(SessionObserverTest, StatusFollowsPollsAndFailures) {
    auto o = makeObserver();
    EXPECT_EQ(o->statusText(), "尚未读取 Hermes");
    using S = ScriptedSource::Step;
    source->script = {S::failure, S::failure, S::failure, S::tasks, S::failure, S::failure, S::unavailable, S::failure};
    testing::internal::CaptureStderr();
    refresh(*o);
    refresh(*o);
    EXPECT_EQ(o->statusText(), "尚未读取 Hermes");
    refresh(*o);
    EXPECT_EQ(o->statusText(), "读取 Hermes 失败：disk I/O error");
    refresh(*o);
    EXPECT_EQ(o->statusText(), "Hermes：2 个任务（7 天内）");
    EXPECT_EQ(store->visibleTasks().size(), 2u);
    refresh(*o);
    refresh(*o);
    refresh(*o);
    EXPECT_EQ(o->statusText(), "没有找到 Hermes 的会话数据库");
    refresh(*o);  // the count restarts at 1: the unavailable message stays
    EXPECT_EQ(o->statusText(), "没有找到 Hermes 的会话数据库");
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[wendro.agent:sessionobserver] ERROR: Hermes poll failed (1): <private>\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Hermes poll failed (3): <private>"), std::string::npos);
    EXPECT_EQ(err.find("poll failed (4)"), std::string::npos);
    // The store keeps the tasks of the last good snapshot.
    EXPECT_EQ(store->visibleTasks().size(), 2u);
    source->tasksPerSnapshot = 0;
    refresh(*o);
    EXPECT_EQ(o->statusText(), "Hermes：0 个任务（7 天内）");
    EXPECT_EQ(statuses.size(), 4u);  // the polls that set a status
}

// An agent's own history observer (Codex's here) hands its whole status to its owner after every
// pass, failed ones too (the text stays for two failures in a row, the count is new), with the
// store's count of waiting tasks, and logs under the agent's own area.
TEST_F(SessionObserverTest, CodexHistoryReportsEveryPassWithThePendingCount) {
    open();
    source->taskSource = TaskSource::codex;
    std::vector<SessionObserver::Status> reports;
    auto o = SessionObserver::makeReporting(
        TaskSource::codex, "Codex", "codexobserver", store, [this] { return source; },
        [this]() -> asio::awaitable<double> { co_return interval; },
        [&reports](const SessionObserver::Status& status) { reports.push_back(status); }, pool, clock);
    EXPECT_EQ(o->status(), (SessionObserver::Status{"尚未读取 Codex", 0, 0}));
    auto waiting = makeTask("claude:w", TaskSource::claude, "/home/u/app");
    waiting.status = TaskStatus::waitingInput;
    (void)store->upsert(waiting, false);
    using S = ScriptedSource::Step;
    source->script = {S::failure, S::failure, S::failure, S::tasks, S::unavailable};
    testing::internal::CaptureStderr();
    for (int pass = 0; pass < 5; ++pass) refresh(*o);
    const auto err = testing::internal::GetCapturedStderr();
    const std::vector<SessionObserver::Status> expected = {
        {"尚未读取 Codex", 1, 1},
        {"尚未读取 Codex", 1, 2},
        {"读取 Codex 失败：disk I/O error", 1, 3},
        {"Codex：2 个任务（7 天内）", 1, 0},
        {"没有找到 Hermes 的会话数据库", 1, 0},
    };
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(o->status(), expected.back());
    EXPECT_NE(err.find("[wendro.agent:codexobserver] ERROR: codex poll failed (1): <private>\n"), std::string::npos) << err;
    EXPECT_NE(err.find("codex poll failed (3): <private>"), std::string::npos) << err;
    EXPECT_EQ(err.find("sessionobserver"), std::string::npos) << err;
}

// A writer holding the database (or still making its tables) is waited out: the status and the
// tasks of the last read stay, and nothing is logged as an error, until it has lasted the
// patience; then it is a failure like any other. SQLite's reasons are logged in clear.
TEST_F(SessionObserverTest, ABusyStoreKeepsTheLastReadUntilItLasts) {
    auto o = makeObserver();
    using S = ScriptedSource::Step;
    source->script = {S::tasks,  S::locked, S::creating, S::locked, S::locked,
                      S::locked, S::locked, S::locked,   S::tasks,  S::corrupt};
    testing::internal::CaptureStderr();
    refresh(*o);
    for (int pass = 0; pass < 3; ++pass) {
        refresh(*o);
        clock.advance(10s);
    }
    EXPECT_EQ(o->statusText(), "Hermes：2 个任务（7 天内）");
    EXPECT_EQ(o->status().consecutiveFailures, 0);
    EXPECT_EQ(store->visibleTasks().size(), 2u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    clock.advance(SessionObserver::busyPatience);
    for (int pass = 0; pass < 3; ++pass) refresh(*o);
    EXPECT_EQ(o->statusText(), "读取 Hermes 失败：SQLite error 5: database is locked");
    refresh(*o);  // the fourth is another busy one, past the patience too
    EXPECT_EQ(o->status().consecutiveFailures, 4);
    EXPECT_EQ(store->visibleTasks().size(), 2u);
    refresh(*o);
    EXPECT_EQ(o->statusText(), "Hermes：2 个任务（7 天内）");
    refresh(*o);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: Hermes poll failed (1): SQLite error 5: database is locked\n"), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR: Hermes poll failed (1): SQLite error 11: database disk image is malformed\n"), std::string::npos)
        << err;
}

TEST_F(SessionObserverTest, LoopPollsAtOnceThenAfterEachInterval) {
    auto o = makeObserver();
    o->start();
    o->start();
    EXPECT_TRUE(o->isRunning());
    runUntil([&] { return source->reads == 1 && intervalAsks == 1 && clock.sleeperCount() == 1; });
    interval = 10;  // asked anew after every poll
    advance(3s);
    runUntil([&] { return source->reads == 2 && intervalAsks == 2 && clock.sleeperCount() == 1; });
    advance(9s);
    EXPECT_EQ(source->reads, 2u);
    testsupport::runAwaitable(io, o->stop());
    EXPECT_FALSE(o->isRunning());
    EXPECT_EQ(clock.sleeperCount(), 0u) << "the loop's wait ended with the stop";
    advance(10s);
    runUntil([&] { return clock.sleeperCount() == 0; });
    EXPECT_EQ(source->reads, 2u);
}

TEST_F(SessionObserverTest, QueuedRefreshesRunOneAfterAnotherInOrder) {
    auto o = makeObserver();
    std::vector<int> done;
    auto one = [](std::shared_ptr<SessionObserver> obs, std::vector<int>* out, int n) -> asio::awaitable<void> {
        co_await obs->refresh();
        out->push_back(n);
    };
    for (int i = 0; i < 3; ++i) spawnTask(io.get_executor(), "test.refresh", one(o, &done, i));
    runUntil([&] { return done.size() == 3; });
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(source->reads, 3u);
}

// The stop returns once the poll in progress has merged what it read: an owner that saves the
// store after the stop saves that too.
TEST_F(SessionObserverTest, StopDuringAPollLetsItFinish) {
    auto o = makeObserver();
    source->hold = true;
    o->start();
    run();
    bool stopped = false;
    spawnTask(io.get_executor(), "test.stop", stopOnce(o, &stopped));
    run();
    EXPECT_FALSE(o->isRunning());
    EXPECT_FALSE(stopped) << "returned while its poll still read";
    testing::internal::CaptureStderr();
    source->hold = false;
    runUntil([&] { return stopped; });
    EXPECT_EQ(o->statusText(), "Hermes：2 个任务（7 天内）");
    EXPECT_EQ(store->visibleTasks().size(), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A store that exists once a file is in its folder.
class FolderSource : public SessionSnapshotSource {
public:
    explicit FolderSource(std::filesystem::path folderValue) : folder(std::move(folderValue)) {}
    std::filesystem::path folder;
    std::atomic<std::size_t> reads{0};

    SessionSnapshot snapshot(const std::string& agentId) override {
        ++reads;
        if (!std::filesystem::exists(folder / "state.db")) throw SessionSourceUnavailable("没有找到 Hermes 的会话数据库");
        SessionSnapshot s;
        auto t = makeTask("hermes:1", TaskSource::hermes, "/home/u/app");
        t.agentId = agentId;
        s.tasks.push_back(t);
        return s;
    }
    std::optional<std::string> storeFolder() const override { return folder.string(); }
};

TEST_F(SessionObserverTest, AMissingStoreIsWaitedForInItsFolderAtMostOncePerInterval) {
    auto folderSource = std::make_shared<FolderSource>(tmp.path() / "home/.hermes");
    open();
    auto o = SessionObserver::make(
        TaskSource::hermes, "Hermes", store, [folderSource] { return folderSource; },
        [this]() -> asio::awaitable<double> {
            ++intervalAsks;
            co_return interval;
        },
        [](const std::string&) {}, pool, clock);
    // The interval is asked for at the end of every pass.
    auto passes = [&](int n) {
        runUntil([&] { return intervalAsks == n; });
        run();
        EXPECT_EQ(folderSource->reads, static_cast<std::size_t>(n));
    };
    o->start();
    passes(1);
    EXPECT_EQ(o->statusText(), "没有找到 Hermes 的会话数据库");
    // Waiting for the folder, not for the clock.
    EXPECT_EQ(clock.sleeperCount(), 0u);
    advance(60s);
    std::filesystem::create_directories(tmp.path() / "elsewhere");  // not on the way to the folder
    run();
    EXPECT_EQ(folderSource->reads, 1u);

    // The folder's parent appears; the interval is long over, so the pass runs at once.
    std::filesystem::create_directories(tmp.path() / "home");
    passes(2);
    EXPECT_EQ(clock.sleeperCount(), 0u);
    // Within the interval of that pass: the next waits for the interval's end.
    std::filesystem::create_directories(tmp.path() / "home/.hermes");
    runUntil([&] { return clock.sleeperCount() == 1; });
    EXPECT_EQ(folderSource->reads, 2u);
    advance(3s);
    passes(3);
    // The store appears right after a pass: the next one comes when the poll would have come.
    std::ofstream(tmp.path() / "home/.hermes/state.db") << "x";
    runUntil([&] { return clock.sleeperCount() == 1; });
    advance(2s);
    EXPECT_EQ(folderSource->reads, 3u);
    advance(1s);
    passes(4);
    EXPECT_EQ(o->statusText(), "Hermes：1 个任务（7 天内）");
    EXPECT_EQ(store->visibleTasks().size(), 1u);

    // A store that is there is polled at every interval.
    EXPECT_EQ(clock.sleeperCount(), 1u);
    advance(3s);
    passes(5);

    // Gone again: one more poll, then the folder is watched; an outside nudge wakes it too.
    std::filesystem::remove(tmp.path() / "home/.hermes/state.db");
    advance(3s);
    passes(6);
    EXPECT_EQ(clock.sleeperCount(), 1u);
    advance(3s);
    passes(7);
    EXPECT_EQ(clock.sleeperCount(), 0u);
    advance(30s);
    EXPECT_EQ(folderSource->reads, 7u);
    o->storeMayHaveChanged();
    passes(8);

    testsupport::runAwaitable(io, o->stop());
    run();
    std::filesystem::remove_all(tmp.path() / "home");
    run();
    advance(30s);
    EXPECT_EQ(folderSource->reads, 8u);
}

TEST(SessionFormatting, Helpers) {
    EXPECT_EQ(SessionFormatting::clipped("  abc \n", 2), "ab");
    EXPECT_EQ(SessionFormatting::projectName("/a/b/"), "b");
    EXPECT_EQ(SessionFormatting::projectName("/"), "");
    auto a = makeTask("pi:1", TaskSource::pi, "/w/app", TaskStatus::completed, "2025-01-01T00:00:00Z");
    auto b = makeTask("pi:2", TaskSource::pi, "/w/app", TaskStatus::completed, "2025-01-03T00:00:00Z");
    auto c = makeTask("pi:3", TaskSource::pi, "/w/lib", TaskStatus::completed, "2025-01-02T00:00:00Z");
    auto none = makeTask("pi:4", TaskSource::pi, "", TaskStatus::completed, "2025-01-09T00:00:00Z");
    auto list = SessionFormatting::projects({a, b, c, none}, "agent-9");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, "/w/app");
    EXPECT_EQ(list[0].lastUsedAt, "2025-01-03T00:00:00Z");
    EXPECT_EQ(list[0].agentId, "agent-9");
    EXPECT_EQ(list[0].name, "app");
    EXPECT_FALSE(list[0].pinned);
}

}  // namespace
}  // namespace wendro
