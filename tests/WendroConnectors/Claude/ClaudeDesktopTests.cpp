// The Claude desktop resume rules and the hand-over ledger, against real folders and files.
#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectors/Claude/ClaudeDesktopResume.hpp"
#include "WendroConnectors/Claude/ClaudeDesktopSync.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace wendro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Time = ClaudeDesktopSyncRecord::Time;

constexpr const char* lowerUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

Time at(std::string_view iso) { return parseInternetDateTime(iso).value(); }

TaskRecord task(std::string id, TaskSource source, TaskStatus status, std::string startedAt) {
    TaskRecord record;
    record.id = std::move(id);
    record.source = source;
    record.status = status;
    record.startedAt = std::move(startedAt);
    return record;
}

std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

std::string claudeId(int n) { return "claude:" + uuid(n); }

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{}";
}

// ---------------------------------------------------------------------------------------------
// Resume records

TEST(ClaudeDesktopResume, SessionIdsAndDeepLinksKeepTheIdAsWritten) {
    const std::string id = std::string("claude:") + lowerUUID;
    EXPECT_EQ(ClaudeDesktopResume::sessionID(id), lowerUUID);
    EXPECT_EQ(ClaudeDesktopResume::resumeURL(task(id, TaskSource::claude, TaskStatus::completed, "")),
              std::string("claude://resume?session=") + lowerUUID);

    for (const std::string& bad :
         std::vector<std::string>{"claude:", "claude:not-a-uuid", "claude:0f8fad5b-d9cb-469f-a165-70867728950", "codex:x",
                                  std::string("CLAUDE:") + lowerUUID, std::string("claude:") + lowerUUID + "/.."}) {
        EXPECT_EQ(ClaudeDesktopResume::sessionID(bad), std::nullopt) << bad;
        EXPECT_EQ(ClaudeDesktopResume::resumeURL(task(bad, TaskSource::claude, TaskStatus::completed, "")), std::nullopt)
            << bad;
    }
    // Only a Claude Code task has a link, whatever its id says.
    EXPECT_EQ(ClaudeDesktopResume::resumeURL(task(id, TaskSource::codex, TaskStatus::completed, "")), std::nullopt);
}

TEST(ClaudeDesktopResume, RecordsCountOnlyTwoLevelsBelowTheRoot) {
    testsupport::TempFolder root("wendro-claude-desktop");
    const std::string id = std::string("claude:") + lowerUUID;
    const std::string file = std::string("local_") + lowerUUID + ".json";

    EXPECT_FALSE(ClaudeDesktopResume::hasDesktopRecord(id, root / "missing"));
    touch(root / file);
    touch(root / "account" / file);
    EXPECT_FALSE(ClaudeDesktopResume::hasDesktopRecord(id, root.path()));
    touch(root / "account" / "org" / "deeper" / file);
    EXPECT_FALSE(ClaudeDesktopResume::hasDesktopRecord(id, root.path()));
    touch(root / "account" / "org" / file);
    EXPECT_TRUE(ClaudeDesktopResume::hasDesktopRecord(id, root.path()));
    EXPECT_FALSE(ClaudeDesktopResume::hasDesktopRecord("claude:not-a-uuid", root.path()));
    EXPECT_FALSE(ClaudeDesktopResume::hasDesktopRecord(std::string("claude:") + uuid(7), root.path()));

    // A first-level folder that cannot be listed counts as empty; the others are still searched.
    if (::geteuid() != 0) {
        fs::create_directories(root / "locked" / "org");
        fs::permissions(root / "locked", fs::perms::none);
        EXPECT_TRUE(ClaudeDesktopResume::hasDesktopRecord(id, root.path()));
    }
}

TEST(ClaudeDesktopResume, VersionsParseLenientlyAndCompareFromTheMinimum) {
    using V = ClaudeDesktopResume::Version;
    const std::vector<std::pair<std::string, std::optional<V>>> versions = {
        {"1.1.9669", V{1, 1, 9669}},
        {"1.2", V{1, 2, 0}},
        {"1.2.3-beta", V{1, 2, 3}},
        {"2.0rc1.7", V{2, 0, 0}},
        {"Claude 1.2", V{1, 2, 0}},
        {"v3", V{3, 0, 0}},
        {"1..2", V{1, 0, 0}},
        {"1.2.3.4", V{1, 2, 3}},
        {"no digits", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999.1", std::nullopt},
    };
    for (const auto& [text, expected] : versions) EXPECT_EQ(ClaudeDesktopResume::parseVersion(text), expected) << text;

    const std::vector<std::pair<std::string, bool>> support = {
        {"1.1.9669", true}, {"1.1.9668", false}, {"1.2", true}, {"2", true}, {"1.1", false}, {"version", false},
    };
    for (const auto& [text, supported] : support) EXPECT_EQ(ClaudeDesktopResume::supportsResume(text), supported) << text;
}

// ---------------------------------------------------------------------------------------------
// Hand-over ledger

class ClaudeDesktopSyncTest : public ::testing::Test {
protected:
    std::string fileText() const { return AtomicFile::read(file).value_or("<missing>"); }

    testsupport::TempFolder tmp{"wendro-claude-sync"};
    fs::path file = tmp / "data" / "claude-desktop-sync.json";
    Time now = at("2026-03-07T09:05:02Z");
};

TEST_F(ClaudeDesktopSyncTest, AttemptsAreWrittenAtOnceAndReadBack) {
    ClaudeDesktopSyncRecord ledger(file);
    EXPECT_FALSE(ledger.loadFailed);
    EXPECT_TRUE(ledger.entries.empty());
    ledger.recordAttempt(claudeId(2), now);
    ledger.recordAttempt(claudeId(2), now + 700s);
    ledger.markDone(claudeId(1), now);
    EXPECT_EQ(fileText(),
              "{\"sessions\":[{\"attempts\":0,\"done\":true,\"lastAttemptAt\":\"2026-03-07T09:05:02Z\",\"taskId\":\"" +
                  claudeId(1) + "\"},{\"attempts\":2,\"done\":false,\"lastAttemptAt\":\"2026-03-07T09:16:42Z\",\"taskId\":\"" +
                  claudeId(2) + "\"}],\"version\":1}");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    ClaudeDesktopSyncRecord again(file);
    EXPECT_EQ(again.entries, ledger.entries);
    EXPECT_EQ(again.pendingTaskIds(), std::vector<std::string>{claudeId(2)});
    EXPECT_TRUE(again.hasAttempted(claudeId(2)));
    EXPECT_FALSE(again.hasAttempted(claudeId(1)));  // done without an attempt
    EXPECT_FALSE(again.shouldAttempt(claudeId(1), now + 1h));

    // Done keeps the attempts and the time of the last one.
    again.markDone(claudeId(2), now + 2h);
    EXPECT_EQ(again.entries.at(claudeId(2)).attempts, 2);
    EXPECT_EQ(again.entries.at(claudeId(2)).lastAttemptAt, "2026-03-07T09:16:42Z");
    EXPECT_TRUE(again.pendingTaskIds().empty());
}

TEST_F(ClaudeDesktopSyncTest, RetriesWaitTenMinutesAndStopAfterThree) {
    ClaudeDesktopSyncRecord ledger;  // memory only
    const std::string id = claudeId(1);
    EXPECT_TRUE(ledger.shouldAttempt(id, now));
    ledger.recordAttempt(id, now);
    ledger.recordAttempt(id, now);
    EXPECT_FALSE(ledger.shouldAttempt(id, now + 599s));
    EXPECT_TRUE(ledger.shouldAttempt(id, now + 600s));
    ledger.recordAttempt(id, now);
    EXPECT_FALSE(ledger.shouldAttempt(id, now + 24h));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ClaudeDesktopSyncTest, SavingKeepsTheMostRecentlyAttempted) {
    ClaudeDesktopSyncRecord ledger;
    for (int i = 0; i < 500; ++i) ledger.entries[claudeId(i)] = {claudeId(i), 1, ProtocolJSON::timestamp(now + 1s * i), false};
    ledger.save();
    EXPECT_EQ(ledger.entries.size(), 500u);

    // Two entries share the oldest time: the smaller id goes.
    ledger.entries[claudeId(1000)] = {claudeId(1000), 1, ProtocolJSON::timestamp(now), false};
    ASSERT_LT(claudeId(0), claudeId(1000));
    ledger.save();
    EXPECT_EQ(ledger.entries.size(), 500u);
    EXPECT_FALSE(ledger.entries.contains(claudeId(0)));
    EXPECT_TRUE(ledger.entries.contains(claudeId(1000)));
    EXPECT_TRUE(ledger.entries.contains(claudeId(1)));
}

TEST_F(ClaudeDesktopSyncTest, AnUndecodableFileIsLoggedAndReplacedAtTheNextSave) {
    const std::string entry = "{\"attempts\":1,\"done\":false,\"lastAttemptAt\":\"2026-03-07T09:05:02Z\",\"taskId\":\"" +
                              claudeId(1) + "\"}";
    const std::vector<std::string> broken = {
        "not json",
        "[]",
        "{\"version\":1}",
        "{\"sessions\":[{\"attempts\":1,\"lastAttemptAt\":\"x\",\"taskId\":\"" + claudeId(2) + "\"}],\"version\":1}",
        "{\"sessions\":[" + entry + ",{\"attempts\":\"1\",\"done\":false,\"lastAttemptAt\":\"x\",\"taskId\":\"y\"}]}",
    };
    for (const auto& text : broken) {
        AtomicFile::write(file, text);
        ::testing::internal::CaptureStderr();
        ClaudeDesktopSyncRecord ledger(file);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ledger.loadFailed) << text;
        EXPECT_TRUE(ledger.entries.empty()) << text;
        EXPECT_NE(err.find("[wendro.agent:claude-desktop-sync] ERROR: claude-desktop-sync.json 解析失败，当作没交过："),
                  std::string::npos)
            << err;
        EXPECT_EQ(fileText(), text);  // left alone until the next save
    }
    ::testing::internal::CaptureStderr();
    ClaudeDesktopSyncRecord ledger(file);
    (void)::testing::internal::GetCapturedStderr();
    ledger.recordAttempt(claudeId(3), now);
    EXPECT_EQ(ClaudeDesktopSyncRecord(file).entries.size(), 1u);

    // Missing "version" is fine; empty ids are skipped; a later duplicate wins.
    AtomicFile::write(
        file, "{\"sessions\":[" + entry + ",{\"attempts\":0,\"done\":false,\"lastAttemptAt\":\"a\",\"taskId\":\"\"}," +
                  "{\"attempts\":2,\"done\":true,\"extra\":1,\"lastAttemptAt\":\"b\",\"taskId\":\"" + claudeId(1) + "\"}]}");
    ClaudeDesktopSyncRecord lenient(file);
    EXPECT_FALSE(lenient.loadFailed);
    ASSERT_EQ(lenient.entries.size(), 1u);
    EXPECT_EQ(lenient.entries.at(claudeId(1)), (ClaudeDesktopSyncRecord::Entry{claudeId(1), 2, "b", true}));
}

TEST_F(ClaudeDesktopSyncTest, AFailedWriteIsLoggedAndTheLedgerKept) {
    touch(tmp / "blocker");
    ClaudeDesktopSyncRecord ledger(tmp / "blocker" / "claude-desktop-sync.json");
    ::testing::internal::CaptureStderr();
    ledger.recordAttempt(claudeId(1), now);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: 写 claude-desktop-sync.json 失败："), std::string::npos) << err;
    EXPECT_EQ(ledger.entries.at(claudeId(1)).attempts, 1);
}

TEST_F(ClaudeDesktopSyncTest, CandidatesAreSettledRecentClaudeTasksTheLedgerAllows) {
    ClaudeDesktopSyncRecord ledger;
    const std::string recent = ProtocolJSON::timestamp(now - 2h);
    const std::string older = ProtocolJSON::timestamp(now - 3h);
    const std::vector<TaskRecord> tasks = {
        task(claudeId(5), TaskSource::claude, TaskStatus::completed, recent),
        task(claudeId(4), TaskSource::claude, TaskStatus::idle, recent),
        task(claudeId(3), TaskSource::claude, TaskStatus::interrupted, older),
        task(claudeId(6), TaskSource::claude, TaskStatus::completed, ProtocolJSON::timestamp(now - 25h)),
        task(claudeId(7), TaskSource::codex, TaskStatus::completed, recent),
        task(claudeId(8), TaskSource::claude, TaskStatus::running, recent),
        task(claudeId(9), TaskSource::claude, TaskStatus::failed, recent),
        task(claudeId(10), TaskSource::claude, TaskStatus::waitingInput, recent),
        task("claude:not-a-uuid", TaskSource::claude, TaskStatus::completed, recent),
        task(claudeId(11), TaskSource::claude, TaskStatus::completed, recent),
        task(claudeId(12), TaskSource::claude, TaskStatus::completed, recent),
    };
    ledger.markDone(claudeId(11), now);
    ledger.recordAttempt(claudeId(12), now - 5min);

    auto ids = [](const std::vector<TaskRecord>& list) {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(t.id);
        return out;
    };
    // A since date two days back reaches only one day back; oldest first, then by id.
    EXPECT_EQ(ids(ClaudeDesktopSync::candidates(tasks, ledger, now - 48h, now)),
              (std::vector<std::string>{claudeId(3), claudeId(4), claudeId(5)}));
    // A later since date holds.
    EXPECT_EQ(ids(ClaudeDesktopSync::candidates(tasks, ledger, now - 150min, now)),
              (std::vector<std::string>{claudeId(4), claudeId(5)}));
    // Ten minutes after the failed attempt it is chosen again.
    EXPECT_EQ(ids(ClaudeDesktopSync::candidates(tasks, ledger, now - 150min, now + 5min)),
              (std::vector<std::string>{claudeId(4), claudeId(5), claudeId(12)}));

    // The first batch: three tasks never tried, in the given order.
    std::vector<TaskRecord> fresh;
    for (int i : {20, 21, 12, 22, 23, 24})
        fresh.push_back(task(claudeId(i), TaskSource::claude, TaskStatus::completed, recent));
    EXPECT_EQ(ids(ClaudeDesktopSync::untriedTasks(fresh, ledger)),
              (std::vector<std::string>{claudeId(20), claudeId(21), claudeId(22)}));
}

TEST(ClaudeDesktopSync, PassesRunWhenEnabledAndForcedOrIdleForAMinute) {
    struct Case {
        bool enabled, forced, busy;
        double seconds;
        bool runs;
    };
    for (const Case& c : std::vector<Case>{{false, true, false, 100, false},
                                           {true, true, true, 0, true},
                                           {true, false, false, 60, true},
                                           {true, false, false, 59.9, false},
                                           {true, false, true, 600, false}})
        EXPECT_EQ(ClaudeDesktopSync::shouldRun(c.enabled, c.forced, c.busy, c.seconds), c.runs)
            << c.enabled << c.forced << c.busy << c.seconds;

    for (auto status : allCases<TaskStatus>())
        EXPECT_EQ(ClaudeDesktopSync::isSettled(status),
                  status == TaskStatus::completed || status == TaskStatus::interrupted || status == TaskStatus::idle);
    EXPECT_EQ(ClaudeDesktopSync::defaultLedgerURL().filename(), "claude-desktop-sync.json");
}

}  // namespace
}  // namespace wendro
