#include "WendroConnectors/Pi/PiSessionSource.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/ConnectorFailure.hpp"
#include "WendroConnectorKit/StoreTestSupport.hpp"
#include "WendroConnectors/Pi/PiPaths.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace wendro {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

struct PiSource : ::testing::Test {
    testsupport::TempFolder dir{"wendro-pi-source"};
    std::string agent = (dir.path() / "agent").string();
    std::string folder = agent + "/sessions/--p--";
    PiTime now = std::chrono::system_clock::now();
    PiSessionSource source{PiSessionReader(PiPaths(agent), [this] { return now; })};

    void SetUp() override { std::filesystem::create_directories(folder); }
    std::string write(const std::string& id, const std::string& lines) {
        const std::string path = folder + "/x_" + id + ".jsonl";
        storetest::writeFile(path, "{\"type\":\"session\",\"id\":\"" + id + "\",\"cwd\":\"/work/app\"}\n" + lines);
        return path;
    }
    TaskRecord only() {
        auto snapshot = source.snapshot("agent-1");
        EXPECT_EQ(snapshot.tasks.size(), 1u);
        return snapshot.tasks.empty() ? TaskRecord{} : snapshot.tasks[0];
    }
};

TEST_F(PiSource, SummariesAreCachedUntilTheFileChanges) {
    write("a", R"({"type":"message","message":{"role":"user","content":"hi"}})"
               "\n");
    const std::string b = write("b", "broken\n");
    storetest::writeFile(b, "not a session\n");
    auto first = source.snapshot("agent-1");
    EXPECT_EQ(first.tasks.size(), 1u) << "the broken file gives no task";
    EXPECT_EQ(source.fileReads(), 2u);
    source.snapshot("agent-1");
    EXPECT_EQ(source.fileReads(), 2u) << "unchanged files, even the broken one, are not read again";
    ASSERT_EQ(first.projects.size(), 1u);
    EXPECT_EQ(first.projects[0].path, "/work/app");

    // Fixed later, it shows up.
    write("b", "");
    std::filesystem::last_write_time(b, std::filesystem::file_time_type::clock::now() + seconds(1));
    EXPECT_EQ(source.snapshot("agent-1").tasks.size(), 2u);
    EXPECT_EQ(source.fileReads(), 3u);

    std::filesystem::remove_all(agent + "/sessions");
    EXPECT_THROW(source.snapshot("agent-1"), SessionSourceUnavailable);
}

TEST_F(PiSource, StatusFollowsTheTailAndTheTimes) {
    const std::string path = write("s", R"({"type":"message","message":{"role":"user","content":"build it"}})"
                                        "\n");
    const auto setModified = [&](PiTime when) {
        std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
    };
    setModified(now - seconds(60));
    TaskRecord running = only();
    EXPECT_EQ(running.id, "pi:s");
    EXPECT_EQ(running.status, TaskStatus::running);
    EXPECT_FALSE(running.controllable);
    EXPECT_EQ(running.origin, TaskOrigin::desktop);
    EXPECT_EQ(running.title, "build it");
    EXPECT_EQ(running.agentId, "agent-1");
    EXPECT_EQ(running.startedAt, running.updatedAt) << "without timestamps both are the file's time";

    setModified(now - seconds(300));
    TaskRecord stale = only();
    EXPECT_EQ(stale.status, TaskStatus::interrupted);
    EXPECT_TRUE(stale.controllable);

    setModified(now - hours(25));
    EXPECT_EQ(only().status, TaskStatus::idle);

    write("s", R"({"type":"message","timestamp":")" + ProtocolJSON::timestamp(now) +
                   R"(","message":{"role":"assistant","content":"done","stopReason":"aborted"}})"
                   "\n");
    TaskRecord aborted = only();
    EXPECT_EQ(aborted.status, TaskStatus::interrupted);
    EXPECT_EQ(aborted.lastMessage, "done");
    EXPECT_EQ(aborted.title, "app") << "no prompt: the project name";

    TaskRecord empty = piTaskRecord(PiSessionSummary(*PiSessionFile::parse(R"({"type":"session","id":"e","cwd":"/"})")),
                                    "agent-1", now, now);
    EXPECT_EQ(empty.status, TaskStatus::idle);
    EXPECT_EQ(empty.title, "Pi 会话");
}

TEST_F(PiSource, TheTranscriptIsTheActiveBranchWithToolLines) {
    write(
        "t",
        R"({"type":"message","id":"u1","timestamp":"2025-01-02T03:04:05.678Z","message":{"role":"user","content":[{"type":"image","data":"aGk=","mimeType":"image/png"},{"type":"image","data":"aGk=","mimeType":"text/plain"}]}}
{"type":"message","id":"a1","parentId":"u1","message":{"role":"assistant","content":[{"type":"text","text":"see src/main.c"},{"type":"toolCall","name":"bash","arguments":{"command":"ls"}},{"type":"toolCall","name":"read","arguments":{"path":"a.txt"}}]}}
{"type":"message","id":"x1","parentId":"u1","message":{"role":"assistant","content":"abandoned"}}
{"type":"message","parentId":"a1","message":{"role":"bashExecution"}}
{"type":"message","id":"b1","parentId":"a1","message":{"role":"bashExecution","command":"make\n all"}}
{"type":"message","id":"a2","parentId":"b1","message":{"role":"assistant","content":"only tools","stopReason":"stop"}}
)");
    PiMessageReader reader([this] { return PiPaths(agent); });
    boost::asio::io_context io;
    auto transcript = testsupport::runAwaitable(io, reader.transcript("pi:t", 40));
    std::vector<std::string> lines;
    for (const auto& entry : transcript.entries)
        lines.push_back(entry.message.id + " " + std::string(rawValue(entry.message.role)) + " " + entry.message.text + " " +
                        entry.message.createdAt);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "u1 user  2025-01-02T03:04:05Z",
                         "a1 agent see src/main.c 1970-01-01T00:00:00Z",
                         "a1#1 tool bash: ls 1970-01-01T00:00:00Z",
                         "a1#2 tool read a.txt 1970-01-01T00:00:00Z",
                         "b1 tool $ make all 1970-01-01T00:00:00Z",
                         "a2 agent only tools 1970-01-01T00:00:00Z",
                     }));
    ASSERT_FALSE(transcript.entries.empty());
    EXPECT_EQ(transcript.entries[0].images.size(), 1u) << "the text/plain block is no image";

    auto failure = [&](const std::string& id) { return testsupport::connectorFailure(io, reader.transcript(id, 40)); };
    EXPECT_EQ(failure("codex:t"), "任务 id 不属于 pi：codex:t");
    EXPECT_EQ(failure("pi:gone"), "没找到这个 Pi 会话的记录文件");
    storetest::writeFile(folder + "/x_bad.jsonl", "{}\n");
    EXPECT_EQ(failure("pi:bad"), "Pi 会话记录的格式认不出来");
}

}  // namespace
}  // namespace wendro
