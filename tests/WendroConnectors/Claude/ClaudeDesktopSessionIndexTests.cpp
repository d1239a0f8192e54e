#include "WendroConnectors/Claude/ClaudeDesktopSessionIndex.hpp"

#include "WendroConnectors/Claude/ClaudeTestSupport.hpp"

#include <gtest/gtest.h>

#include <utime.h>

namespace wendro {
namespace {

using namespace claudetest;

TEST(ClaudeDesktopSessionIndex, ScanRecordsArchivesAndAccounts) {
    TempDir dir;
    ClaudeDesktopSessionIndex::Cache cache;
    auto empty = ClaudeDesktopSessionIndex::scan({}, cache);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, ClaudeDesktopSessionIndex{});

    const std::string account = dir / "root/org/acct";
    writeFile(account + "/local_1.json", R"({"cliSessionId":"s1","isArchived":true})");
    writeFile(account + "/local_2.json", R"({"cliSessionId":"","isArchived":"yes"})");
    writeFile(account + "/other.json", "not read");
    writeFile(dir / "root/org/acct2/local_3.json", R"({"cliSessionId":"s3"})");
    auto index = ClaudeDesktopSessionIndex::scan({dir / "root", dir / "missing"}, cache);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->recorded, (std::map<std::string, std::string>{{"s1", account}, {"s3", dir / "root/org/acct2"}}));
    EXPECT_EQ(index->archived, std::set<std::string>{"s1"});
    EXPECT_EQ(index->accounts, (std::set<std::string>{account, dir / "root/org/acct2"}));
    EXPECT_EQ(cache.size(), 3u);

    // Unchanged files come from the cache; a changed one is read again.
    cache[account + "/local_1.json"].isArchived = false;
    EXPECT_EQ(ClaudeDesktopSessionIndex::scan({dir / "root"}, cache)->archived, std::set<std::string>{});
    writeFile(account + "/local_1.json", R"({"cliSessionId":"s1","isArchived":true} )");
    EXPECT_EQ(ClaudeDesktopSessionIndex::scan({dir / "root"}, cache)->archived, std::set<std::string>{"s1"});
    std::filesystem::remove(account + "/local_2.json");
    ClaudeDesktopSessionIndex::scan({dir / "root"}, cache);
    EXPECT_EQ(cache.size(), 2u);

    // A broken record fails the whole pass and keeps the cache.
    writeFile(account + "/local_4.json", "{broken");
    EXPECT_FALSE(ClaudeDesktopSessionIndex::scan({dir / "root"}, cache));
    EXPECT_EQ(cache.size(), 2u);
    writeFile(dir / "file-root", "x");
    EXPECT_FALSE(ClaudeDesktopSessionIndex::scan({dir / "file-root"}, cache));
}

TEST(ClaudeDesktopSessionIndex, TranscriptIDs) {
    TempDir dir;
    writeFile(dir / "projects/a/x.jsonl", "");
    writeFile(dir / "projects/b/y.jsonl", "");
    writeFile(dir / "projects/c.jsonl", "");
    EXPECT_EQ(ClaudeDesktopSessionIndex::transcriptSessionIDs(dir / "projects"), (std::set<std::string>{"x", "y"}));
    EXPECT_FALSE(ClaudeDesktopSessionIndex::transcriptSessionIDs(dir / "none"));
}

}  // namespace
}  // namespace wendro
