// The persisted records of ACP sessions: replacement, order, cap, expiry, sanitising, a private
// atomic file and a lenient reading.
#include "WendroConnectorKit/AgentClientProtocol/AcpSessionArchive.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace wendro;
using namespace std::chrono_literals;

namespace {

TaskRecord record(std::string id, std::chrono::system_clock::time_point updated) {
    TaskRecord r;
    r.id = std::move(id);
    r.source = TaskSource::acp;
    r.connectorId = "a";
    r.title = "t";
    r.projectPath = "/p";
    r.projectName = "p";
    r.status = TaskStatus::completed;
    r.startedAt = ProtocolJSON::timestamp(updated);
    r.updatedAt = ProtocolJSON::timestamp(updated);
    return r;
}

std::vector<std::string> ids(const std::vector<TaskRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

}  // namespace

TEST(AcpSessionArchiveTest, UpsertsReplaceSortCapExpireAndSurviveARestart) {
    testsupport::TempFolder folder;
    const auto file = AcpSessionArchive::defaultURL(folder.path() / "data");
    ManualClock clock;
    const auto now = clock.now();
    {
        AcpSessionArchive archive(file, clock);
        archive.upsertRecord("a", record("acp:a:1", now - 3h));
        archive.upsertRecord("a", record("acp:a:2", now - 1h));
        archive.upsertRecord("a", record("acp:a:1", now));
        EXPECT_EQ(ids(archive.records("a")), (std::vector<std::string>{"acp:a:1", "acp:a:2"}));

        TaskRecord full = record("acp:a:3", now - 2h);
        full.lastMessage = "secret text";
        full.pendingRequest = PendingRequest{"c", PendingRequest::Kind::command, "s", {}, {}, {}};
        full.artifacts = std::vector<Artifact>{};
        archive.upsertRecord("a", full);
        EXPECT_EQ(archive.records("a")[2].id, "acp:a:3");
        EXPECT_EQ(archive.records("a")[2], AcpSessionArchive::sanitized(full));

        archive.upsertRecord("a", record("acp:a:old", now - 8 * 24h));  // expired at once, file still written
        EXPECT_EQ(archive.records("a").size(), 3u);
        TaskRecord odd = record("acp:a:odd", now);
        odd.updatedAt = "yesterday";
        archive.upsertRecord("b", odd);
        archive.upsertRecord("b", record("acp:b:x", now));
        // an unreadable time never expires and sorts by its text ("y" after any digit)
        EXPECT_EQ(ids(archive.records("b")), (std::vector<std::string>{"acp:a:odd", "acp:b:x"}));
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = *AtomicFile::read(file);
    EXPECT_EQ(text.find("secret text"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);

    clock.advance(6 * 24h);
    AcpSessionArchive reread(file, clock);
    EXPECT_EQ(ids(reread.records("a")), (std::vector<std::string>{"acp:a:1", "acp:a:2", "acp:a:3"}));
    // Seven days less half an hour after `now`: the records one and two hours older expire.
    clock.advance(23h + 30min);
    reread.upsertRecord("c", record("acp:c:1", clock.now()));
    EXPECT_EQ(ids(reread.records("a")), (std::vector<std::string>{"acp:a:1"}));
    EXPECT_EQ(reread.records("b").size(), 2u);
}

TEST(AcpSessionArchiveTest, TheCapDropsTheOldestAndRemovalsSaveOnlyWhenTheyRemove) {
    testsupport::TempFolder folder;
    const auto file = folder.path() / "acp-sessions.json";
    ManualClock clock;
    AcpSessionArchive archive(file, clock);
    for (int i = 0; i < 201; ++i)
        archive.upsertRecord("a", record("acp:a:" + std::to_string(i), clock.now() - std::chrono::seconds(500 - i)));
    auto kept = archive.records("a");
    ASSERT_EQ(kept.size(), 200u);
    EXPECT_EQ(kept.front().id, "acp:a:200");
    EXPECT_EQ(kept.back().id, "acp:a:1");

    std::filesystem::remove(file);
    archive.removeRecords("a", {"acp:a:nothing"});
    archive.removeRecords("zzz", {"acp:a:1"});
    EXPECT_FALSE(std::filesystem::exists(file));
    std::set<std::string> all;
    for (const auto& r : kept) all.insert(r.id);
    archive.removeRecords("a", all);
    EXPECT_EQ(*AtomicFile::read(file), "{}");
}

TEST(AcpSessionArchiveTest, ABadRecordIsSkippedAndTheGoodOnesKept) {
    testsupport::TempFolder folder;
    const auto file = folder.path() / "acp-sessions.json";
    ManualClock clock;
    const std::string good = ProtocolJSON::encode(record("acp:a:good", clock.now()));
    AtomicFile::write(file, R"({"a":[{"id":"acp:a:bad"},)" + good + R"(],"b":"not a list","c":[7]})");
    AcpSessionArchive archive(file, clock);
    EXPECT_EQ(ids(archive.records("a")), (std::vector<std::string>{"acp:a:good"}));
    EXPECT_TRUE(archive.records("b").empty());
    EXPECT_TRUE(archive.records("c").empty());

    for (std::string_view text : {"[]", "not json", ""}) {
        AtomicFile::write(file, text);
        AcpSessionArchive empty(file, clock);
        EXPECT_TRUE(empty.records("a").empty()) << text;
    }
    AcpSessionArchive memoryOnly(std::nullopt, clock);
    memoryOnly.upsertRecord("a", record("acp:a:m", clock.now()));
    EXPECT_EQ(memoryOnly.records("a").size(), 1u);
}
