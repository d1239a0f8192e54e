#include "WendroAgentCore/Terminals/TerminalSessions.hpp"

#include "FakePseudoTerminal.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using testing::FakePseudoTerminal;
using testing::RecordingListener;
using testsupport::runAwaitable;
using testsupport::settle;
using Code = WorkspaceFailure::Code;

struct RegistryFixture : ::testing::Test {
    boost::asio::io_context io;
    ManualClock clock;
    std::vector<std::shared_ptr<FakePseudoTerminal>> terminals;
    std::vector<PseudoTerminalLaunch> launches;
    std::function<void()> beforeStart;  // runs on the blocking thread, before a terminal starts
    std::shared_ptr<TerminalSessions> registry;

    void SetUp() override { make(); }
    void make(PseudoTerminalFactory factory = {}) {
        if (!factory) {
            factory = [this](const PseudoTerminalLaunch& launch) -> std::shared_ptr<PseudoTerminal> {
                if (beforeStart) beforeStart();
                auto pty = std::make_shared<FakePseudoTerminal>();
                std::lock_guard lock(mutex);
                launches.push_back(launch);
                terminals.push_back(pty);
                return pty;
            };
        }
        registry = std::make_shared<TerminalSessions>(
            io.get_executor(), factory, std::make_shared<WorkspaceBlockingExecutor>(20s, 8, clock),
            TerminalSessions::Configuration{}, clock, [] { return std::string("/bin/bash"); },
            [](const std::string& shell) {
                return TerminalShell::Environment{{"SHELL", shell}};
            });
    }
    void TearDown() override {
        for (auto& pty : terminals) pty->finish(0);
        clock.advance(2s);
        settle(io);
    }
    std::string create(const std::string& cwd = "/tmp") { return runAwaitable(io, registry->create(cwd, 80, 24)); }
    WorkspaceFailure createFailure(const std::string& cwd, std::int64_t cols = 80, std::int64_t rows = 24) {
        try {
            runAwaitable(io, registry->create(cwd, cols, rows));
        } catch (const WorkspaceFailure& failure) {
            return failure;
        }
        ADD_FAILURE() << "created";
        return {};
    }
    std::mutex mutex;
};

TEST_F(RegistryFixture, CreatesTheLoginShellInTheResolvedFolder) {
    const std::string id = create("/tmp//./x/..");
    EXPECT_EQ(id.size(), 22u);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0], (PseudoTerminalLaunch{"/bin/bash", {"bash", "-l"}, "/tmp", {{"SHELL", "/bin/bash"}}, 80, 24}));
    auto sessions = runAwaitable(io, registry->list());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].title, "bash");
    EXPECT_EQ(sessions[0].cwd, "/tmp");
    EXPECT_EQ(sessions[0].createdAt, std::chrono::floor<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
}

TEST_F(RegistryFixture, RefusalsSayWhy) {
    struct Case {
        const char* name;
        std::string cwd;
        std::int64_t cols, rows;
        WorkspaceFailure expected;
    } cases[] = {
        {"no columns", "/tmp", 0, 24, WorkspaceFailure(Code::invalid)},
        {"too many rows", "/tmp", 80, 1001, WorkspaceFailure(Code::invalid)},
        {"relative folder", "tmp", 80, 24, WorkspaceFailure(Code::invalid)},
        {"missing folder", "/nonexistent-wendro", 80, 24, WorkspaceFailure(Code::notFound)},
        {"a file", "/etc/hostname", 80, 24, WorkspaceFailure(Code::notDirectory)},
    };
    for (const auto& c : cases) EXPECT_EQ(createFailure(c.cwd, c.cols, c.rows), c.expected) << c.name;
    EXPECT_NO_THROW(runAwaitable(io, registry->create("/tmp", 1, 1000)));
    EXPECT_NO_THROW(runAwaitable(io, registry->create("/tmp", 1000, 1)));

    struct Spawn {
        PseudoTerminalError error;
        WorkspaceFailure expected;
    } spawns[] = {
        {PseudoTerminalError("posix_spawn", EACCES), WorkspaceFailure(Code::denied)},
        {PseudoTerminalError("posix_spawn", EPERM), WorkspaceFailure(Code::denied)},
        {PseudoTerminalError("posix_spawn", E2BIG), WorkspaceFailure(Code::failed, "spawn")},
        {PseudoTerminalError("open slave", EACCES), WorkspaceFailure(Code::failed, "spawn")},
    };
    for (const auto& s : spawns) {
        make([&](const PseudoTerminalLaunch&) -> std::shared_ptr<PseudoTerminal> { throw s.error; });
        EXPECT_EQ(createFailure("/tmp"), s.expected) << s.error.what();
        EXPECT_EQ(runAwaitable(io, registry->liveCount()), 0u);
    }
}

TEST_F(RegistryFixture, AtMostEightLiveOrStartingAndAnExitedOneMakesRoom) {
    for (int i = 0; i < 7; ++i) create();
    // The eighth is still starting: it counts.
    std::promise<void> release;
    auto gate = release.get_future().share();
    beforeStart = [gate] { gate.wait(); };
    bool eighthDone = false;
    boost::asio::co_spawn(io, registry->create("/tmp", 80, 24), [&](std::exception_ptr, std::string) { eighthDone = true; });
    settle(io);
    EXPECT_EQ(createFailure("/tmp"), WorkspaceFailure(Code::failed, "too many terminals"));
    release.set_value();
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return eighthDone; }));
    beforeStart = nullptr;
    EXPECT_EQ(createFailure("/tmp"), WorkspaceFailure(Code::failed, "too many terminals"));

    terminals[0]->finish(0);
    clock.advance(50ms);
    settle(io);
    EXPECT_EQ(runAwaitable(io, registry->liveCount()), 7u);
    create();
    auto sessions = runAwaitable(io, registry->list());
    EXPECT_EQ(sessions.size(), 9u);  // the exited one is listed until closed
    EXPECT_EQ(std::count_if(sessions.begin(), sessions.end(), [](const auto& s) { return s.exited.has_value(); }), 1);
}

TEST_F(RegistryFixture, ClosingAndAskingAfterSessions) {
    std::vector<std::size_t> counts;
    runAwaitable(io, registry->setObserver([&](std::size_t n) { counts.push_back(n); }));
    const std::string a = create(), b = create();
    EXPECT_EQ(runAwaitable(io, registry->hasExited(a)), false);
    terminals[1]->finish(2);
    clock.advance(50ms);
    settle(io);
    EXPECT_EQ(runAwaitable(io, registry->hasExited(b)), true);
    EXPECT_EQ(runAwaitable(io, registry->hasExited("nope")), std::nullopt);
    runAwaitable(io, registry->close(a));
    EXPECT_EQ(terminals[0]->closes, 1);
    try {
        runAwaitable(io, registry->close(a));
        FAIL() << "closed twice";
    } catch (const WorkspaceFailure& failure) {
        EXPECT_EQ(failure, WorkspaceFailure(Code::notFound));
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{0, 1, 2, 1, 0}));
}

TEST_F(RegistryFixture, ListedByCreationTimeThenId) {
    const std::string a = create(), b = create();
    clock.advance(1ms);
    const std::string c = create();
    auto sessions = runAwaitable(io, registry->list());
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].id, std::min(a, b));
    EXPECT_EQ(sessions[1].id, std::max(a, b));
    EXPECT_EQ(sessions[2].id, c);
}

TEST_F(RegistryFixture, CloseAllDuringACreationLeavesNoTerminalRunning) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    beforeStart = [gate] { gate.wait(); };
    std::exception_ptr outcome;
    bool done = false;
    boost::asio::co_spawn(io, registry->create("/tmp", 80, 24), [&](std::exception_ptr e, std::string) {
        outcome = e;
        done = true;
    });
    settle(io);
    runAwaitable(io, registry->closeAll());
    release.set_value();
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return done; }));
    try {
        std::rethrow_exception(outcome);
    } catch (const WorkspaceFailure& failure) {
        EXPECT_EQ(failure, WorkspaceFailure(Code::failed));
    }
    ASSERT_EQ(terminals.size(), 1u);
    EXPECT_EQ(terminals[0]->closes, 1);
    EXPECT_TRUE(runAwaitable(io, registry->list()).empty());
}

TEST_F(RegistryFixture, SessionsNobodyWatchedForADayAreReaped) {
    const std::string idle = create(), watched = create();
    auto session = runAwaitable(io, registry->session(watched));
    auto phone = std::make_shared<RecordingListener>("phone");
    ASSERT_TRUE(runAwaitable(io, session->attach(phone)));
    runAwaitable(io, session->markVerified("phone"));
    // Passes every 600 s; the one at 86,400 s finds the idle session exactly a day old.
    for (int pass = 1; pass < 144; ++pass) {
        clock.advance(600s);
        settle(io);
    }
    EXPECT_EQ(runAwaitable(io, registry->list()).size(), 2u);
    clock.advance(600s);
    settle(io);
    auto sessions = runAwaitable(io, registry->list());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].id, watched);
    EXPECT_EQ(terminals[0]->closes, 1);

    // The last session closed: no reaper is left waiting.
    runAwaitable(io, registry->close(watched));
    settle(io);
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

// The real thing: a login shell on a pseudo-terminal through the trampoline of the real program.
TEST(TerminalSessionsWithAShell, TypedCommandsRunAndTheirOutputComesBack) {
    boost::asio::io_context io;
    testsupport::TempFolder folder;
    auto factory = PseudoTerminals::factory(WENDRO_EXECUTABLE);
    ASSERT_TRUE(factory);
    auto registry = std::make_shared<TerminalSessions>(
        io.get_executor(), *factory, std::make_shared<WorkspaceBlockingExecutor>(20s, 8, systemClock()),
        TerminalSessions::Configuration{}, systemClock(), [] { return std::string("/bin/sh"); },
        [&](const std::string& shell) {
            return TerminalShell::environment({{"PATH", "/usr/bin:/bin"}, {"HOME", folder.path()}, {"WENDRO_TOOLS_URL", "x"}},
                                              shell);
        });
    const std::string id = runAwaitable(io, registry->create(folder.path(), 80, 24));
    auto session = runAwaitable(io, registry->session(id));
    auto phone = std::make_shared<RecordingListener>("phone");
    ASSERT_TRUE(runAwaitable(io, session->attach(phone)));
    auto seen = [&] {
        std::string all;
        for (const auto& e : phone->events) all += e.bytes;
        return all;
    };
    ASSERT_TRUE(runAwaitable(io, session->write("echo \"[$TERM $LANG ${WENDRO_TOOLS_URL:-none}]\"; pwd; exit 3\n")));
    ASSERT_TRUE(testsupport::runUntil(
        io, [&] { return !phone->events.empty() && phone->events.back().kind == TerminalEvent::Kind::exit; }));
    EXPECT_NE(seen().find("[xterm-256color C.UTF-8 none]"), std::string::npos) << seen();
    EXPECT_NE(seen().find(folder.path().string()), std::string::npos) << seen();
    EXPECT_EQ(phone->events.back(), TerminalEvent::exit(3));
    runAwaitable(io, registry->closeAll());
}

}  // namespace
}  // namespace wendro
