#include "WendroConnectorKit/AgentEnvironment/DirectoryProbe.hpp"

#include "WendroConnectorKit/DispatcherTestSupport.hpp"
#include "WendroConnectorKit/PlatformTestSupport.hpp"

#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace wendro {
namespace {

using Access = DirectoryProbe::Access;
using Folder = FailureDiagnosis::FolderCase;

std::optional<FailureDiagnosis> diagnose(const DirectoryProbe& probe, const std::string& path) {
    test::Driver driver;
    return driver.runUntilDone(probe.diagnose(path));
}

TEST(DirectoryProbe, RealFolders) {
    testsupport::TempFolder dir;
    std::filesystem::create_directory(dir / "project");
    test::writeFile(dir / "file", "x");
    const DirectoryProbe probe(2, "/home/someone", systemClock());
    EXPECT_EQ(diagnose(probe, dir / "project"), std::nullopt);
    EXPECT_EQ(diagnose(probe, dir / "gone"), FailureDiagnosis::projectMissing());
    EXPECT_EQ(diagnose(probe, dir / "file"), FailureDiagnosis::projectMissing()) << "ENOTDIR";
    EXPECT_EQ(diagnose(probe, ""), std::nullopt);
}

// Runs as the unprivileged user: prints the probe's access verdict for one folder.
TEST(DirectoryProbe, ChildReportsAccess) {
    const char* path = std::getenv("WENDRO_PROBE_CHILD_PATH");
    if (!path) GTEST_SKIP() << "only run as the child of UnreadableFolderAsUnprivilegedUser";
    auto access = DirectoryProbe::checkAccess(path);
    std::cout << "access=" << (access ? static_cast<int>(*access) : -1) << std::endl;
}

TEST(DirectoryProbe, UnreadableFolderAsUnprivilegedUser) {
    if (!testsupport::canDropPrivileges()) GTEST_SKIP() << "setpriv cannot switch to nobody here";
    testsupport::TempFolder dir;
    ::chmod(dir.str().c_str(), 0755);
    const std::string locked = dir / "Documents";
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0700);
    auto run = testsupport::runSelfAsChild({{"WENDRO_PROBE_CHILD_PATH", locked}}, true,
                                           {"--gtest_filter=DirectoryProbe.ChildReportsAccess"});
    EXPECT_NE(run.out.find("access=" + std::to_string(static_cast<int>(Access::unreadable))), std::string::npos)
        << run.out << run.err;
    // EACCES is ordinary permission bits: no protected folder named, even below Documents.
    const DirectoryProbe probe(
        2, [](const std::string&) { return Access::unreadable; }, [](const std::string&) { return Folder::documents; },
        systemClock());
    EXPECT_EQ(diagnose(probe, locked), FailureDiagnosis::folderAccessDenied(std::nullopt));
}

TEST(DirectoryProbe, ClassifiesErrorsInOrder) {
    auto posix = [](int code) { return std::error_code(code, std::generic_category()); };
    EXPECT_EQ(DirectoryProbe::classifyAccessError(posix(EPERM)), Access::denied);
    EXPECT_EQ(DirectoryProbe::classifyAccessError(posix(EACCES)), Access::unreadable);
    EXPECT_EQ(DirectoryProbe::classifyAccessError(posix(EACCES), posix(EPERM)), Access::denied);
    EXPECT_EQ(DirectoryProbe::classifyAccessError(posix(ENOENT)), Access::missing);
    EXPECT_EQ(DirectoryProbe::classifyAccessError(posix(ENOTDIR)), Access::missing);
    EXPECT_EQ(DirectoryProbe::classifyAccessError(posix(EIO)), std::nullopt);
}

TEST(DirectoryProbe, ProtectedFolderNames) {
    testsupport::TempFolder home;
    auto local = [](const std::string&) { return false; };
    auto network = [](const std::string&) { return true; };
    const std::string h = home.str();
    struct Case {
        std::string path;
        FailureDiagnosis::Folder folder;
    };
    const std::vector<Case> cases = {
        {h + "/Documents/x", Folder::documents},
        {h + "/Desktop", Folder::desktop},
        {h + "/Downloads/a/../b", Folder::downloads},
        {h + "/Library/Mobile Documents/p", Folder::iCloudDrive},
        {h + "/DesktopOld", Folder::other},
        {h + "/desktop", Folder::other},
        {"/Volumes", Folder::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DirectoryProbe::folder(c.path, h, local), c.folder) << c.path;
    }
    EXPECT_EQ(DirectoryProbe::folder("/Volumes/Backup/project", h, local), Folder::removableVolume);
    EXPECT_EQ(DirectoryProbe::folder("/Volumes/Backup/project", h, network), Folder::networkVolume);

    const DirectoryProbe probe(
        2, [](const std::string&) { return Access::denied; },
        [h](const std::string& path) { return DirectoryProbe::folder(path, h, [](auto&) { return false; }); }, systemClock());
    EXPECT_EQ(diagnose(probe, h + "/Documents/x"), FailureDiagnosis::folderAccessDenied(Folder::documents));
}

// A check that blocks until released, counting its calls.
struct HangingCheck {
    std::mutex lock;
    std::condition_variable released;
    bool open = false;
    std::atomic<int> calls = 0;
    std::atomic<bool> classifiedOnWorker = false;

    void release() {
        std::lock_guard guard(lock);
        open = true;
        released.notify_all();
    }
};

TEST(DirectoryProbe, HangingCheckTimesOutAndIsNotStartedTwice) {
    auto hang = std::make_shared<HangingCheck>();
    ManualClock clock;
    const auto caller = std::this_thread::get_id();
    const DirectoryProbe probe(
        2,
        [hang](const std::string&) {
            ++hang->calls;
            std::unique_lock guard(hang->lock);
            hang->released.wait(guard, [&] { return hang->open; });
            return std::optional(Access::denied);
        },
        [hang, caller](const std::string&) {
            hang->classifiedOnWorker = std::this_thread::get_id() != caller;
            return FailureDiagnosis::Folder(Folder::other);
        },
        clock);
    test::Driver driver;
    auto first = driver.start(probe.diagnose("/hung/path"));
    driver.drain();
    EXPECT_FALSE(*first);
    clock.advance(std::chrono::seconds(2));
    driver.drain();
    ASSERT_TRUE(*first);
    EXPECT_EQ(**first, std::nullopt) << "no answer within the limit";

    for (int i = 0; i < 100000 && hang->calls.load() == 0; ++i) std::this_thread::yield();
    EXPECT_EQ(driver.run(probe.diagnose("/hung/path")), std::nullopt);
    EXPECT_EQ(hang->calls.load(), 1) << "a path in flight is not checked again";

    hang->release();
    // The path leaves the in-flight set once the blocked check really returned; then a new
    // check runs and, no longer blocked, answers.
    std::optional<FailureDiagnosis> answer;
    for (int i = 0; i < 100000 && !answer; ++i) {
        answer = driver.runUntilDone(probe.diagnose("/hung/path"));
    }
    EXPECT_EQ(answer, FailureDiagnosis::folderAccessDenied(Folder::other));
    EXPECT_EQ(hang->calls.load(), 2);
    EXPECT_TRUE(hang->classifiedOnWorker.load()) << "the refusal is classified on the worker, not the caller";
}

// Folders hung on dead mounts hold at most the probe's few threads, however many there are; a
// check beyond them waits its turn and runs once one of them returns.
TEST(DirectoryProbe, HungFoldersHoldAtMostTheCheckThreads) {
    auto hang = std::make_shared<HangingCheck>();
    ManualClock clock;
    const DirectoryProbe probe(
        2,
        [hang](const std::string&) {
            ++hang->calls;
            std::unique_lock guard(hang->lock);
            hang->released.wait(guard, [&] { return hang->open; });
            return std::optional(Access::missing);
        },
        [](const std::string&) { return FailureDiagnosis::Folder(Folder::other); }, clock);
    test::Driver driver;
    const int hung = static_cast<int>(DirectoryProbe::checksAtOnce) + 2;
    std::vector<std::shared_ptr<std::optional<std::optional<FailureDiagnosis>>>> answers;
    for (int i = 0; i < hung; ++i) answers.push_back(driver.start(probe.diagnose("/dead/mount/" + std::to_string(i))));
    driver.drain();
    ASSERT_TRUE(testsupport::waitUntil([&] { return hang->calls.load() == static_cast<int>(DirectoryProbe::checksAtOnce); }));
    clock.advance(std::chrono::seconds(2));
    driver.drain();
    for (const auto& answer : answers) {
        ASSERT_TRUE(*answer);
        EXPECT_EQ(**answer, std::nullopt);
    }
    EXPECT_EQ(hang->calls.load(), static_cast<int>(DirectoryProbe::checksAtOnce)) << "a thread per hung folder";
    hang->release();
    EXPECT_TRUE(testsupport::waitUntil([&] { return hang->calls.load() == hung; }));
}

}  // namespace
}  // namespace wendro
