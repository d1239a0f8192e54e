#include "WendroConnectorKit/TaskStore/WorktreeResolver.hpp"

#include "WendroConnectorKit/StoreTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace wendro {
namespace {
using namespace std::chrono_literals;
using storetest::git;
using storetest::TempFolder;
using storetest::writeFile;

struct TestClock {
    std::chrono::system_clock::time_point t{std::chrono::seconds(1'700'000'000)};
    WorktreeResolver::Clock fn() {
        return [this] { return t; };
    }
};

TEST(WorktreeResolver, PathRulesNeedNoFileSystem) {
    TestClock clock;
    WorktreeResolver r(std::nullopt, clock.fn());
    struct Case {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"", std::nullopt},
        {"  \n ", std::nullopt},
        {"/r/.claude/worktrees/fix/", "/r"},
        {"/r/.claude/worktrees/fix", "/r"},
        {"/r/.claude/worktrees/fix/a/b", "/r/a/b"},
        {"/r/.claude/worktrees/fix/src/", "/r/src"},
        {"/a/.claude/worktrees/x/.claude/worktrees/y/z", "/a/.claude/worktrees/x/z"},
        {"/home/u/project", std::nullopt},
        {"/home/u/worktrees", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(r.root(c.in), c.out) << c.in;
}

TEST(WorktreeResolver, ResolvesRealGitWorktreesAndPersistsThem) {
    TempFolder tmp;
    TestClock clock;
    auto repo = tmp / "src/proj";
    storetest::makeRepository(repo);
    auto wt = tmp / "h/.tool/worktrees/ab12/proj";
    std::filesystem::create_directories(wt.parent_path());
    git(repo, {"worktree", "add", "-q", "-b", "feature", wt.string()});

    auto archive = tmp / "data/worktrees.json";
    {
        WorktreeResolver r(archive, clock.fn());
        EXPECT_EQ(r.root(wt.string() + "/lib"), repo.string() + "/lib");
        EXPECT_EQ(r.root(wt.string() + "/"), repo.string());
        auto res = r.resolve(wt.string());
        ASSERT_TRUE(res);
        EXPECT_FALSE(res->byNameOnly);
    }
    EXPECT_EQ(storetest::modeOf(archive), 0600u);
    auto doc = nlohmann::json::parse(storetest::readFile(archive));
    EXPECT_EQ(doc["version"], 1);
    ASSERT_EQ(doc["worktrees"].size(), 2u);
    EXPECT_EQ(doc["worktrees"][0]["path"], wt.string() + "/lib");
    EXPECT_EQ(doc["worktrees"][0]["root"], repo.string() + "/lib");

    // A task keeps its project after a restart, even once the worktree is gone.
    git(repo, {"worktree", "remove", "--force", wt.string()});
    WorktreeResolver again(archive, clock.fn());
    EXPECT_EQ(again.root(wt.string()), repo.string());
}

TEST(WorktreeResolver, RelativeGitdirResolvesAgainstTheFolderOfTheGitFile) {
    TempFolder tmp;
    TestClock clock;
    auto repo = tmp / "src/proj";
    storetest::makeRepository(repo);
    auto wt = tmp / "src/worktrees/proj";
    std::filesystem::create_directories(wt.parent_path());
    git(repo, {"worktree", "add", "-q", "-b", "rel", wt.string()});
    // ../../proj/.git/worktrees/proj seen from src/worktrees/proj
    writeFile(wt / ".git", "gitdir: ../../proj/.git/worktrees/proj\n");
    WorktreeResolver r(std::nullopt, clock.fn());
    EXPECT_EQ(r.root(wt.string()), repo.string());
}

TEST(WorktreeResolver, SubmoduleAndOrdinaryCheckoutAreNoWorktrees) {
    TempFolder tmp;
    TestClock clock;
    auto lib = tmp / "lib";
    storetest::makeRepository(lib);
    auto sup = tmp / "worktrees/sup";
    storetest::makeRepository(sup);
    git(sup, {"submodule", "add", "-q", lib.string(), "sub"});
    ASSERT_TRUE(std::filesystem::is_regular_file(sup / "sub/.git"));

    WorktreeResolver r(std::nullopt, clock.fn());
    EXPECT_EQ(r.root((sup / "sub").string()), std::nullopt);
    // An ordinary checkout below "worktrees": .git is a folder.
    EXPECT_EQ(r.root(sup.string()), std::nullopt);
}

TEST(WorktreeResolver, CraftedGitFileWithoutGitsBackLinkIsNotTrusted) {
    TempFolder tmp;
    TestClock clock;
    auto repo = tmp / "src/proj";
    storetest::makeRepository(repo);
    auto real = tmp / "wt/worktrees/proj";
    std::filesystem::create_directories(real.parent_path());
    git(repo, {"worktree", "add", "-q", "-b", "real", real.string()});

    // Points at a real worktree's administrative folder, but git never made it.
    auto evil = tmp / "evil/worktrees/proj";
    writeFile(evil / ".git", "gitdir: " + (repo / ".git/worktrees/proj").string() + "\n");
    // Names a repository that does not exist at all.
    auto ghost = tmp / "evil/worktrees/ghost";
    writeFile(ghost / ".git", "gitdir: " + (tmp / "nowhere/.git/worktrees/ghost").string() + "\n");

    WorktreeResolver r(std::nullopt, clock.fn());
    EXPECT_EQ(r.root(real.string()), repo.string());
    EXPECT_EQ(r.resolve(evil.string()), std::nullopt);
    EXPECT_EQ(r.resolve(ghost.string()), std::nullopt);
}

TEST(WorktreeResolver, MissesAreRetriedAfterAMinute) {
    TempFolder tmp;
    TestClock clock;
    auto repo = tmp / "src/proj";
    storetest::makeRepository(repo);
    auto wt = tmp / "h/worktrees/proj";
    std::filesystem::create_directories(wt);  // exists, not yet a worktree

    WorktreeResolver r(std::nullopt, clock.fn());
    EXPECT_EQ(r.root(wt.string()), std::nullopt);
    std::filesystem::remove(wt);
    git(repo, {"worktree", "add", "-q", "-b", "later", wt.string()});
    clock.t += 59s;
    EXPECT_EQ(r.root(wt.string()), std::nullopt);  // cached miss, no file access
    clock.t += 1s;
    EXPECT_EQ(r.root(wt.string()), repo.string());
}

TEST(WorktreeResolver, DeletedFolderFallsBackByNameButOnlyForOneCandidate) {
    TempFolder tmp;
    TestClock clock;
    WorktreeResolver r(std::nullopt, clock.fn());
    EXPECT_EQ(r.root("/src/proj"), std::nullopt);  // noted as candidate "proj"
    auto gone = (tmp / "h/.tool/worktrees/ab12/proj").string();
    auto res = r.resolve(gone);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->root, "/src/proj");
    EXPECT_TRUE(res->byNameOnly);
    // Within the retry window the fallback is answered from the miss.
    EXPECT_EQ(r.resolve(gone), res);

    EXPECT_EQ(r.root("/other/proj"), std::nullopt);
    clock.t += 61s;
    EXPECT_EQ(r.root(gone), std::nullopt);
}

// A folder is noted as it was written, blanks and trailing slashes aside, under its last name; asked
// again, it is still one candidate.
TEST(WorktreeResolver, CandidatesAreNotedUnderTheirLastNameAsWritten) {
    TempFolder tmp;
    TestClock clock;
    WorktreeResolver r(std::nullopt, clock.fn());
    struct Case {
        const char* noted;
        const char* name;  // the gone worktree folder's last name
        std::optional<std::string> root;
    } cases[] = {
        {" /src//a-project-name-longer-than-sso/ ", "a-project-name-longer-than-sso", "/src//a-project-name-longer-than-sso"},
        // Under a worktree folder named "worktrees": the "worktrees" before it counts.
        {"/src/worktrees", "worktrees", "/src/worktrees"},
        {"/w/worktrees/", "worktrees", std::nullopt},  // a second candidate of that name
        {"//", "x", std::nullopt},
    };
    for (auto& c : cases) {
        EXPECT_EQ(r.root(c.noted), std::nullopt) << c.noted;
        EXPECT_EQ(r.root(c.noted), std::nullopt) << c.noted;  // noted once
        auto res = r.resolve((tmp / "h/worktrees/ab12" / c.name).string());
        EXPECT_EQ(res ? std::optional<std::string>(res->root) : std::nullopt, c.root) << c.noted;
        EXPECT_TRUE(!res || res->byNameOnly) << c.noted;
    }
}

TEST(WorktreeResolver, ArchiveIsReadLenientlyAndEvictsBeyondTheLimit) {
    TempFolder tmp;
    TestClock clock;
    auto archive = tmp / "worktrees.json";
    writeFile(archive,
              R"({"version":3,"worktrees":[{"path":"/w/worktrees/a","root":"/r/a"},{"path":"/w/worktrees/a","root":"/r/b"}]})");
    {
        WorktreeResolver r(archive, clock.fn());
        EXPECT_EQ(r.root("/w/worktrees/a"), "/r/a");
    }
    // A damaged entry is skipped alone (with a WARN line); a damaged file loads nothing.
    writeFile(archive, R"({"version":1,"worktrees":[{"path":"/w/worktrees/a"},{"path":"/w/worktrees/b","root":"/r/b"}]})");
    testing::internal::CaptureStderr();
    {
        WorktreeResolver r(archive, clock.fn());
        EXPECT_EQ(r.root("/w/worktrees/a"), std::nullopt);
        EXPECT_EQ(r.root("/w/worktrees/b"), "/r/b");
    }
    writeFile(archive, R"({"worktrees":[{"path":"/w/worktrees/b","root":"/r/b"}]})");
    {
        WorktreeResolver r(archive, clock.fn());
        EXPECT_EQ(r.root("/w/worktrees/b"), std::nullopt);
    }
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[wendro.agent:worktrees] WARN: worktrees.json 读不出来，忽略："), std::string::npos) << err;

    // Loading keeps every entry; the next resolution evicts beyond 1000, oldest first.
    auto repo = tmp / "src/proj";
    storetest::makeRepository(repo);
    auto wt = tmp / "h/worktrees/proj";
    std::filesystem::create_directories(wt.parent_path());
    git(repo, {"worktree", "add", "-q", "-b", "many", wt.string()});
    auto list = nlohmann::json::array();
    for (int i = 0; i < 1000; ++i) list.push_back({{"path", "/w/worktrees/d" + std::to_string(i)}, {"root", "/r"}});
    writeFile(archive, nlohmann::json{{"version", 1}, {"worktrees", list}}.dump());
    WorktreeResolver r(archive, clock.fn());
    EXPECT_EQ(r.root("/w/worktrees/d0"), "/r");
    ASSERT_EQ(r.root(wt.string()), repo.string());
    EXPECT_EQ(r.root("/w/worktrees/d0"), std::nullopt);  // evicted, and now only a miss
    auto doc = nlohmann::json::parse(storetest::readFile(archive));
    ASSERT_EQ(doc["worktrees"].size(), 1000u);
    EXPECT_EQ(doc["worktrees"][0]["path"], "/w/worktrees/d1");
    EXPECT_EQ(doc["worktrees"][999]["path"], wt.string());
}

TEST(WorktreeResolver, AFifoInPlaceOfTheGitFileDoesNotHang) {
    TempFolder tmp;
    TestClock clock;
    auto dir = tmp / "x/worktrees/y";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / ".git").c_str(), 0600), 0);
    WorktreeResolver r(std::nullopt, clock.fn());
    EXPECT_EQ(r.root(dir.string()), std::nullopt);
}

}  // namespace
}  // namespace wendro
