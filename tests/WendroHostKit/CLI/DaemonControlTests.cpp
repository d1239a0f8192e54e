#include "WendroHostKit/CLI/DaemonControl.hpp"

#include "WendroProtocol/RelayEnvironment.hpp"
#include "WendroHostKit/FakeAdminDaemon.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace wendro {
namespace {

using namespace hostkittest;

// A process that holds daemon.lock with its pid in it. As `program daemon` in a copy of bash
// named like wendro it looks like our daemon; otherwise it is some other process. It ignores
// SIGTERM and blocks in bash itself (no child keeps the lock alive).
struct LockHolder {
    ChildProcess child;

    LockHolder(const fs::path& home, const std::string& lockFile, bool looksLikeDaemon) {
        fs::create_directories(fs::path(lockFile).parent_path());
        const fs::path bash = home / (looksLikeDaemon ? "wendro-fake" : "other-fake");
        if (!fs::exists(bash)) fs::copy_file("/bin/bash", bash);
        fs::permissions(bash, fs::perms::owner_all);
        const fs::path ready = home / "ready", never = home / "never";
        ::mkfifo(ready.c_str(), 0600);
        ::mkfifo(never.c_str(), 0600);
        writeFile(home / "daemon",
                  "trap '' TERM\nexec 9<>\"$LOCK\"\nflock -x 9\necho $$ >&9\necho > \"$READY\"\nread -r x < \"$NEVER\"\n");
        SpawnOptions options;
        options.executable = bash.string();
        options.arguments = {"daemon"};
        options.workingDirectory = home.string();
        options.environment = std::map<std::string, std::string>{
            {"LOCK", lockFile}, {"READY", ready.string()}, {"NEVER", never.string()}, {"PATH", "/usr/bin:/bin"}};
        options.stdinMode = ChildStdio::null();
        child = PlatformProcess::spawn(options);
        readFile(ready);  // returns once the lock is taken
    }
};

TEST(RelayArgumentsTest, Parse) {
    using K = RelayArguments::Kind;
    const std::string production(RelayEndpoint::production), test(RelayEndpoint::test);
    struct Case {
        std::vector<std::string> arguments;
        RelayArguments expected;
    };
    const Case cases[] = {
        {{}, {K::show, "", false}},
        {{"--unpair"}, {K::invalid, "", true}},
        {{"PROD", "--unpair"}, {K::set, production, true}},
        {{"production"}, {K::set, production, false}},
        {{"Test"}, {K::set, test, false}},
        {{"https://r.example"}, {K::set, "https://r.example", false}},
        {{"-x"}, {K::invalid, "", false}},
        {{"prod", "test"}, {K::invalid, "", false}},
    };
    for (const auto& c : cases) {
        const auto parsed = RelayArguments::parse(c.arguments);
        EXPECT_EQ(parsed.kind, c.expected.kind);
        if (c.expected.kind == K::set) {
            EXPECT_EQ(parsed, c.expected);
        }
    }
}

struct DaemonControlFixture : ::testing::Test {
    TemporaryHome home;
    HostPaths paths = home.paths();
    DaemonControl control = DaemonControl::make(paths, {});
};

TEST_F(DaemonControlFixture, RequestTurnsRefusalsIntoFailures) {
    using Failure = AdminClient::Failure;
    auto kindOf = [&](auto&& call) -> std::optional<std::pair<Failure::Kind, std::string>> {
        try {
            call();
        } catch (const Failure& failure) {
            return std::make_pair(failure.kind, std::string(failure.what()));
        }
        return std::nullopt;
    };
    const auto status = AdminRequest::make(AdminRequest::Kind::status);
    EXPECT_EQ(kindOf([&] { control.request(status, 1); }),
              std::make_pair(Failure::Kind::daemonNotRunning, std::string("wendro 后台没有在运行（先运行 wendro up）")));

    FakeAdminDaemon daemon(paths, [](const AdminRequest&) { return AdminResponse::notUnderstood("看不懂的请求：x"); });
    EXPECT_EQ(kindOf([&] { control.request(status, 5); }),
              std::make_pair(Failure::Kind::unsupportedRequest, std::string("后台版本太旧，运行 wendro up 换成新版本后再试")));
    daemon.setScript([](const AdminRequest&) { return AdminResponse::failure("不能移除最后一台手机"); });
    EXPECT_EQ(kindOf([&] { control.request(status, 5); }),
              std::make_pair(Failure::Kind::io, std::string("不能移除最后一台手机")));
    daemon.setScript([](const AdminRequest&) { return AdminResponse{}; });
    EXPECT_EQ(kindOf([&] { control.request(status, 5); }), std::make_pair(Failure::Kind::io, std::string("后台报错")));
    daemon.setScript([](const AdminRequest&) { return withStatus(HostStatus{.version = "1.0.5"}); });
    EXPECT_EQ(control.request(status, 5).status->version, "1.0.5");
}

TEST_F(DaemonControlFixture, WaitForReadyReturnsTheFirstReadyOrFailedStatus) {
    EXPECT_EQ(control.waitForReady(0.3), std::nullopt);
    int calls = 0;
    FakeAdminDaemon daemon(paths, [&](const AdminRequest&) {
        ++calls;
        return withStatus(HostStatus{.version = std::to_string(calls), .ready = calls >= 3});
    });
    const auto ready = control.waitForReady(10);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->version, "3");

    daemon.setScript([](const AdminRequest&) { return withStatus(HostStatus{.ready = false, .lastError = "坏了"}); });
    EXPECT_EQ(control.waitForReady(10)->lastError, "坏了");
    // Still starting at the deadline: the last status seen.
    daemon.setScript([](const AdminRequest&) { return withStatus(HostStatus{.version = "x", .ready = false}); });
    EXPECT_EQ(control.waitForReady(0.5)->version, "x");
    // A daemon that understands nothing never counts as ready.
    daemon.setScript([](const AdminRequest&) { return AdminResponse::notUnderstood("看不懂的请求：status"); });
    EXPECT_EQ(control.waitForReady(0.5), std::nullopt);
}

TEST_F(DaemonControlFixture, StopWithoutDaemonSendsNothing) {
    FakeAdminDaemon daemon(paths, [](const AdminRequest&) { return AdminResponse::success(); });
    EXPECT_TRUE(control.stopDaemon(10));
    EXPECT_TRUE(daemon.received().empty());
}

TEST_F(DaemonControlFixture, ShutdownRequestEndsTheHolder) {
    LockHolder holder(home.root, paths.lockFile(), true);
    const pid_t pid = holder.child.pid();
    FakeAdminDaemon daemon(paths, [pid](const AdminRequest& request) {
        if (request.kind == AdminRequest::Kind::shutdown) ::kill(pid, SIGKILL);
        return AdminResponse::success();
    });
    EXPECT_TRUE(control.stopDaemon(10));
    ASSERT_EQ(daemon.received().size(), 1u);
    EXPECT_EQ(daemon.received()[0].kind, AdminRequest::Kind::shutdown);
}

TEST_F(DaemonControlFixture, OwnDaemonThatIgnoresShutdownIsKilled) {
    LockHolder holder(home.root, paths.lockFile(), true);
    EXPECT_TRUE(DaemonControl::isOwnDaemon(holder.child.pid()));
    EXPECT_EQ(DaemonControl::probeLock(paths.lockFile()), InstanceLock::State::heldBy(holder.child.pid()));
    EXPECT_TRUE(control.stopDaemon(0.3));
    EXPECT_EQ(holder.child.wait(), (ProcessExit{false, SIGKILL}));
}

TEST_F(DaemonControlFixture, AnotherProgramHoldingTheLockIsNeverKilled) {
    LockHolder holder(home.root, paths.lockFile(), false);
    EXPECT_FALSE(DaemonControl::isOwnDaemon(holder.child.pid()));
    EXPECT_FALSE(DaemonControl::isOwnDaemon(::getpid()));
    EXPECT_FALSE(control.stopDaemon(0.2));
    EXPECT_TRUE(holder.child.running());
    EXPECT_FALSE(holder.child.tryWait());
}

TEST_F(DaemonControlFixture, LockNamingNoPidOrAPidThatIsGone) {
    LockHolder holder(home.root, paths.lockFile(), true);
    // The holder's pid replaced by text: held, but nobody to signal.
    ::truncate(paths.lockFile().c_str(), 0);
    writeFile(paths.lockFile(), "not a pid\n");
    EXPECT_EQ(DaemonControl::probeLock(paths.lockFile()), InstanceLock::State::heldBy(std::nullopt));
    EXPECT_FALSE(control.stopDaemon(0.2));
    EXPECT_FALSE(holder.child.tryWait());
    // pid 1 is never signalled either.
    writeFile(paths.lockFile(), "1\n");
    EXPECT_FALSE(control.stopDaemon(0.2));
    // A pid that no longer exists: the lock counts as released.
    SpawnOptions trueOptions;
    trueOptions.executable = "/bin/true";
    ChildProcess gone = PlatformProcess::spawn(trueOptions);
    const pid_t stale = gone.pid();
    gone.wait();
    writeFile(paths.lockFile(), std::to_string(stale) + "\n");
    EXPECT_TRUE(DaemonControl::waitForLockRelease(paths.lockFile(), 0.2, 0.1));
}

TEST_F(DaemonControlFixture, ProbeNeverTakesTheLockExclusively) {
    LockHolder holder(home.root, paths.lockFile(), true);
    holder.child.signal(SIGKILL);
    holder.child.wait();
    // Free now; the probe's shared attempt leaves nothing behind that would stop a daemon.
    EXPECT_FALSE(DaemonControl::probeLock(paths.lockFile()).held);
    EXPECT_NO_THROW(InstanceLock::acquire(paths.lockFile(), 0));
    EXPECT_FALSE(DaemonControl::probeLock((home.root / "missing.lock").string()).held);
    EXPECT_FALSE(fs::exists(home.root / "missing.lock"));
}

TEST_F(DaemonControlFixture, RestartInTheBackgroundChecksTheVersion) {
    control.environment["WENDRO_NO_SYSTEMD"] = "";
    control.installer.environment = control.environment;
    // A unit file does not matter when the variable is present.
    writeFile(paths.unitFile(), "x");
    FakeAdminDaemon daemon(paths, [](const AdminRequest&) { return withStatus(HostStatus{.version = ""}); });
    const fs::path program = home.root / "started";
    writeFile(home.root / "fake-wendro", "#!/bin/sh\necho \"$@\" > " + program.string() + "\n", fs::perms::owner_all);
    auto outcome = control.restart((home.root / "fake-wendro").string(), "1.0.5");
    ASSERT_TRUE(std::holds_alternative<ServiceError>(outcome));
    EXPECT_EQ(std::get<ServiceError>(outcome).message(), "后台报的版本是 旧版本，不是 1.0.5");
    EXPECT_TRUE(fs::exists(paths.logFile())) << "started in the background with its log";

    daemon.setScript([](const AdminRequest&) { return withStatus(HostStatus{.version = "1.0.5"}); });
    outcome = control.restart((home.root / "fake-wendro").string(), "1.0.5");
    ASSERT_TRUE(std::holds_alternative<HostStatus>(outcome));
}

}  // namespace
}  // namespace wendro
