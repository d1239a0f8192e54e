// daemon.log: opened only as the user's own file, and moved aside by the running daemon once it
// is too big.
#include "WendroHostKit/Daemon/DaemonLog.hpp"

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"

#include "Support/FailureOf.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {
namespace {

namespace fs = std::filesystem;
using hostkittest::readFile;

using testsupport::errorCodeOf;

TEST(DaemonLog, OnlyTheUsersOwnFileIsAppendedTo) {
    testsupport::TempFolder folder;
    const auto precious = folder / "precious.txt";
    std::ofstream(precious) << "precious";
    fs::create_symlink(precious, folder / "daemon.log");
    EXPECT_EQ(errorCodeOf([&] { DaemonLog::openForAppend((folder / "daemon.log").string()); }), ELOOP);
    EXPECT_EQ(readFile(precious), "precious");

    const auto fresh = folder / "fresh.log";
    EXPECT_TRUE(DaemonLog::openForAppend(fresh.string()));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(DaemonLog::openForAppend("/dev/null"));

    if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
    const auto foreign = folder / "foreign.log";
    std::ofstream(foreign) << "theirs";
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(errorCodeOf([&] { DaemonLog::openForAppend(foreign.string()); }), EPERM);
    EXPECT_EQ(readFile(foreign), "theirs");
}

// The running daemon looks at its log again only while its standard error is that file.
TEST(DaemonLog, StandardErrorIsTheLogOnlyWhenItWritesThere) {
    testsupport::TempFolder folder;
    const auto log = folder / "daemon.log";
    const auto other = folder / "other.log";
    std::ofstream(other) << "";
    UniqueFd saved(::dup(STDERR_FILENO));
    ASSERT_TRUE(saved);
    auto pointAt = [](const char* path) {
        UniqueFd target(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        ASSERT_TRUE(target);
        ASSERT_GE(::dup2(target.get(), STDERR_FILENO), 0);
    };
    pointAt(log.c_str());
    const bool atLog = DaemonLog::standardErrorIs(log.string());
    const bool atOther = DaemonLog::standardErrorIs(other.string());
    pointAt("/dev/null");
    const bool atNull = DaemonLog::standardErrorIs("/dev/null");
    const bool nullAtLog = DaemonLog::standardErrorIs(log.string());
    ::dup2(saved.get(), STDERR_FILENO);
    EXPECT_TRUE(atLog);
    EXPECT_FALSE(atOther);
    EXPECT_FALSE(atNull) << "a device is no log to keep small";
    EXPECT_FALSE(nullAtLog);
}

// The background daemon writes into daemon.log; past the limit it moves it to daemon.log.1 and
// goes on in a fresh file, without a restart.
TEST(DaemonLog, TheRunningDaemonMovesABigLogAside) {
    testsupport::TempFolder root;
    fs::create_directories(root / "data/wendro");
    fs::create_directories(root / "home");
    const auto log = root / "data/wendro/daemon.log";
    {
        std::ofstream big(log);
        big << std::string(DaemonLog::sizeLimit + 1, 'x') << '\n';
    }
    UniqueFd out(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(out);
    SpawnOptions options;
    options.executable = WENDRO_EXECUTABLE;
    options.arguments = {"daemon"};
    options.environment = std::map<std::string, std::string>{{"HOME", root.str() + "/home"},
                                                             {"XDG_CONFIG_HOME", root.str() + "/cfg"},
                                                             {"XDG_DATA_HOME", root.str() + "/data"},
                                                             {"XDG_RUNTIME_DIR", root.str() + "/run"},
                                                             {"PATH", "/nonexistent-wendro-path"}};
    options.stdinMode = ChildStdio::null();
    options.stdoutMode = ChildStdio::from(out.get());
    options.stderrMode = ChildStdio::from(out.get());
    ChildProcess daemon = PlatformProcess::spawn(options);
    out.reset();
    // The daemon's own lines are the only event a file gives; look until one is there.
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return readFile(log).find("已启动：") != std::string::npos; }, std::chrono::seconds(20)))
        << readFile(log).substr(0, 300);
    EXPECT_GT(fs::file_size(root / "data/wendro/daemon.log.1"), DaemonLog::sizeLimit);
    EXPECT_LT(fs::file_size(log), 100'000u);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), (ProcessExit{true, 0}));
    EXPECT_NE(readFile(log).find("收到信号 15"), std::string::npos);
}

}  // namespace
}  // namespace wendro
