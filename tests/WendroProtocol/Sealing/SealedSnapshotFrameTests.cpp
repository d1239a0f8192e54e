#include "WendroProtocol/Sealing/SealedSnapshotFrame.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolSamples.hpp"
#include "WendroProtocol/RelayFrame.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/Sealing/SealedEvent.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace wendro {
namespace {

// Each seal's nonce from its context, so that the writer and the records seal alike.
PairSealer contextNonceSealer() {
    return PairSealer(PairKey::random(), [](std::string_view context) {
        auto digest = Crypto::sha256(asBytes(context));
        return Bytes(digest.begin(), digest.begin() + 12);
    });
}

TaskRecord task(const std::string& extra = "") { return ProtocolJSON::decode<TaskRecord>(testing::taskJSON("t1", extra)); }

// The tasks the writer meets: texts it escapes or replaces, empty texts, every optional member
// absent and present, numbers at their ends.
std::vector<TaskRecord> awkwardTasks() {
    std::vector<TaskRecord> tasks;
    tasks.push_back(task());
    TaskRecord texts = task();
    texts.id = "codex:会话/1 \"quoted\" \\ back";
    texts.agentId = "主机-α/β";
    texts.title = "修复 \"构建\"\n\t\x01 🚀 </script>";
    texts.lastMessage = "bad \xff byte, cut \xe4\xb8";
    texts.updatedAt = "2025-03-07T09:05:02.123+08:00";
    tasks.push_back(texts);
    TaskRecord empty = task();
    empty.id.clear();
    empty.agentId.clear();
    empty.title.clear();
    empty.updatedAt.clear();
    empty.lastMessage = "";
    empty.artifacts = std::vector<Artifact>{};
    tasks.push_back(empty);
    TaskRecord full = task(
        R"(,"lastMessage":"done","pendingRequest":{"id":"r1","kind":"command","summary":"npm test"},)"
        R"("outsideProject":false,"worktreePath":"/p/.worktrees/w1","model":"gpt-5","effort":"high","autoApprove":true,)"
        R"("artifacts":[{"id":"x","kind":"file","title":"a.bin","createdAt":"2025-03-07T09:05:02Z",)"
        R"("size":9007199254740993,"port":65535,"duration":1e-7}])");
    tasks.push_back(full);
    TaskRecord big = full;
    (*big.artifacts)[0].size = std::numeric_limits<std::int64_t>::max();
    (*big.artifacts)[0].port = std::numeric_limits<std::int64_t>::min();
    (*big.artifacts)[0].duration = 1.7976931348623157e308;
    tasks.push_back(big);
    return tasks;
}

TEST(SealedSnapshotFrame, WritesEachTaskAsItsSealedRecordByteForByte) {
    const PairSealer sealer = contextNonceSealer();
    SealedTaskWriter writer(sealer.content);
    std::string all;
    std::string expectedAll;
    for (const TaskRecord& t : awkwardTasks()) {
        SCOPED_TRACE(t.id);
        std::string one = "[";
        writer.append(one, t);
        const std::string expected = ProtocolJSON::encode(SealedTask::seal(t, sealer.content));
        EXPECT_EQ(one, "[" + expected);
        // The writer's buffers, reused from task to task, leave nothing of the one before.
        if (!all.empty()) all += ',', expectedAll += ',';
        writer.append(all, t);
        expectedAll += expected;
    }
    EXPECT_EQ(all, expectedAll);
}

TEST(SealedSnapshotFrame, HeadTasksAndTailWriteTheFrameOfTheSealedRecordsByteForByte) {
    const PairSealer sealer = contextNonceSealer();
    Snapshot full;
    full.agents = {ProtocolJSON::decode<AgentInfo>(testing::agentJSON())};
    full.tasks = awkwardTasks();
    full.projects = {ProtocolJSON::decode<Project>(
        R"({"agentId":"a1","path":"/home/u/项目","name":"项目 \"x\"","lastUsedAt":"2025-03-07T09:05:02Z","pinned":true})")};
    full.recentResults = {CommandResult{.commandId = "c1", .ok = false, .error = "失败\n", .finishedAt = "t"}};
    full.recentMessages = {ProtocolJSON::decode<TaskMessages>(testing::messagesJSON())};
    full.seq = std::numeric_limits<std::int64_t>::max();
    full.generatedAt = "2025-03-07T09:05:04Z";
    Snapshot negative = full;
    negative.seq = std::numeric_limits<std::int64_t>::min();
    negative.tasks = {awkwardTasks()[1]};
    const Snapshot snapshots[] = {Snapshot{}, Snapshot{.seq = 1, .generatedAt = "\xff"}, full, negative};

    for (const Snapshot& snapshot : snapshots) {
        SCOPED_TRACE(snapshot.seq);
        const Event event = Event::makeSnapshot(snapshot);
        std::string text;
        SnapshotFrameText::appendHead(text, SealedSnapshot::sealLeavingOutTasks(snapshot, sealer.content));
        SealedTaskWriter writer(sealer.content);
        for (std::size_t i = 0; i < snapshot.tasks.size(); ++i) {
            if (i > 0) text += ',';
            writer.append(text, snapshot.tasks[i]);
        }
        SnapshotFrameText::appendTail(text);
        EXPECT_EQ(text, ProtocolJSON::encode(AgentFrame{AgentFrame::FrameType::event, SealedEvent::seal(event, "a1", sealer)}));
    }
}

}  // namespace
}  // namespace wendro
