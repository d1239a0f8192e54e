#include "WendroHostKit/Daemon/HostPaths.hpp"

#include "WendroConnectorKit/StoreTestSupport.hpp"
#include "WendroHostKit/Daemon/InstanceLock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wendro {
namespace {

using storetest::modeOf;
using storetest::readFile;
using storetest::TempFolder;
using storetest::writeFile;

std::optional<uid_t> noOwner(const std::string&) { return std::nullopt; }

TEST(HostPaths, UnusableXDGValuesAreIgnored) {
    for (std::string value : {"", "relative/cfg"}) {
        auto paths = HostPaths::resolve({{"XDG_CONFIG_HOME", value}, {"XDG_DATA_HOME", value}, {"XDG_RUNTIME_DIR", value}},
                                        "/home/u", 1000, noOwner);
        EXPECT_EQ(paths.configDirectory, "/home/u/.config/wendro");
        EXPECT_EQ(paths.dataDirectory, "/home/u/.local/share/wendro");
        EXPECT_EQ(paths.runtimeCandidates, std::vector<std::string>{"/home/u/.config/wendro/run"});
        EXPECT_EQ(paths.adminSocketPath(), "/home/u/.config/wendro/run/admin.sock");
    }
    EXPECT_EQ(HostPaths::dataDirectoryFor({{"XDG_DATA_HOME", "x"}}, "/h"), "/h/.local/share/wendro");
}

TEST(HostPaths, ConfigBaseDrivesUnitFolderAndFallbackRuntime) {
    auto paths = HostPaths::resolve({{"XDG_CONFIG_HOME", "/cfg"}}, "/home/u", 1000, noOwner);
    EXPECT_EQ(paths.configDirectory, "/cfg/wendro");
    EXPECT_EQ(paths.systemdUserDirectory, "/cfg/systemd/user");
    EXPECT_EQ(paths.runtimeDirectory, "/cfg/wendro/run");
    EXPECT_EQ(paths.lockFile(), "/cfg/wendro/daemon.lock");
    EXPECT_EQ(paths.unitFile(), "/cfg/systemd/user/wendro.service");
    EXPECT_EQ(paths.executableFile(), "/home/u/.local/bin/wendro");
}

TEST(HostPaths, RuntimeCandidatesAreDeduplicatedAndOwnerChecked) {
    auto owner = [](uid_t uid) {
        return [uid](const std::string& p) -> std::optional<uid_t> {
            return p == "/run/user/1000" ? std::optional<uid_t>(uid) : std::nullopt;
        };
    };
    for (std::string runtime : {"/run/user/1000", "/run/user/1000/", "/run//user/1000/."}) {
        auto paths = HostPaths::resolve({{"XDG_RUNTIME_DIR", runtime}}, "/h", 1000, owner(1000));
        ASSERT_EQ(paths.runtimeCandidates.size(), 2u) << runtime;
        EXPECT_EQ(paths.runtimeCandidates[1], "/h/.config/wendro/run");
    }
    auto other = HostPaths::resolve({}, "/h", 1000, owner(1001));
    EXPECT_EQ(other.runtimeCandidates, std::vector<std::string>{"/h/.config/wendro/run"});
    auto mine = HostPaths::resolve({}, "/h", 1000, owner(1000));
    EXPECT_EQ(mine.runtimeCandidates, (std::vector<std::string>{"/run/user/1000/wendro", "/h/.config/wendro/run"}));
}

TEST(HostPaths, EnsureDirectoryMakesFoldersPrivate) {
    TempFolder tmp;
    std::filesystem::create_directories(tmp / "open");
    ::chmod((tmp / "open").c_str(), 0755);
    HostPaths::ensureDirectory((tmp / "open").string());
    EXPECT_EQ(modeOf(tmp / "open"), 0700u);
    HostPaths::ensureDirectory((tmp / "a/b").string());
    EXPECT_EQ(modeOf(tmp / "a/b"), 0700u);
    writeFile(tmp / "file", "x");
    EXPECT_THROW(HostPaths::ensureDirectory((tmp / "file/sub").string()), std::system_error);
}

// Holds the lock on `path` in a child process until the returned pipe is closed.
struct LockHolder {
    pid_t pid = -1;
    int release = -1;
    LockHolder(const std::string& path, const std::string& contents) {
        int ready[2], hold[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(hold), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            ::flock(fd, LOCK_EX);
            (void)!::ftruncate(fd, 0);
            (void)!::pwrite(fd, contents.data(), contents.size(), 0);
            (void)!::write(ready[1], "x", 1);
            char c;
            (void)!::read(hold[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        char c;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        release = hold[1];
    }
    ~LockHolder() {
        ::close(release);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

TEST(InstanceLock, HeldLockReportsItsHolder) {
    struct Case {
        std::string contents;
        std::optional<pid_t> pid;
        std::string text;
    } cases[] = {
        {"4242\n", 4242, "wendro 后台已经在运行（PID 4242）"},
        {"  +17 \n", 17, "wendro 后台已经在运行（PID 17）"},
        {"abc", std::nullopt, "wendro 后台已经在运行"},
        {"", std::nullopt, "wendro 后台已经在运行"},
        {"99999999999", std::nullopt, "wendro 后台已经在运行"},
        {std::string(32, ' ') + "5", std::nullopt, "wendro 后台已经在运行"},
    };
    for (const auto& c : cases) {
        TempFolder tmp;
        auto path = (tmp / "daemon.lock").string();
        LockHolder holder(path, c.contents);
        EXPECT_EQ(InstanceLock::probe(path), InstanceLock::State::heldBy(c.pid)) << c.contents;
        try {
            InstanceLock::acquire(path, 0);
            ADD_FAILURE() << "acquired a held lock";
        } catch (const InstanceLock::Failure& failure) {
            EXPECT_EQ(failure.kind, InstanceLock::Failure::Kind::alreadyRunning);
            EXPECT_EQ(failure.what(), c.text);
        }
    }
}

TEST(InstanceLock, AcquireCreatesPrivateFileWithOwnPidAndReleases) {
    TempFolder tmp;
    auto path = (tmp / "cfg/wendro/daemon.lock").string();
    EXPECT_EQ(InstanceLock::probe(path), InstanceLock::State::free());
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        auto lock = InstanceLock::acquire(path, 1.0);
        EXPECT_EQ(modeOf(tmp / "cfg/wendro"), 0700u);
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(readFile(path), std::to_string(::getpid()) + "\n");
        EXPECT_EQ(InstanceLock::probe(path), InstanceLock::State::heldBy(::getpid()));
        lock.release();
        lock.release();
        EXPECT_EQ(InstanceLock::probe(path), InstanceLock::State::free());
    }
    // What an earlier holder wrote, longer than a pid, goes entirely.
    writeFile(path, "1234567890 from an earlier start\n");
    auto again = InstanceLock::acquire(path, 0);
    EXPECT_GE(again.descriptor(), 0);
    EXPECT_EQ(readFile(path), std::to_string(::getpid()) + "\n");
}

}  // namespace
}  // namespace wendro
