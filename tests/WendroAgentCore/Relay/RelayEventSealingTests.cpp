#include "WendroAgentCore/Relay/RelayEventSealing.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolSamples.hpp"
#include "WendroProtocol/RelayFrame.hpp"
#include "WendroProtocol/Sealing/SealedEvent.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

namespace wendro {
namespace {

using testsupport::runAwaitable;

// Each seal's nonce from its context, so two writers that seal in another order give the same
// text; and the threads that sealed tasks, noted.
struct NonceFromContext {
    std::mutex mutex;
    std::set<std::thread::id> taskThreads;
    std::size_t seals = 0;

    Bytes operator()(std::string_view context) {
        {
            std::lock_guard lock(mutex);
            ++seals;
            if (context.starts_with("task:")) taskThreads.insert(std::this_thread::get_id());
        }
        auto digest = Crypto::sha256(asBytes(context));
        return Bytes(digest.begin(), digest.begin() + 12);
    }
};

TaskRecord taskNumber(int i) {
    TaskRecord t = ProtocolJSON::decode<TaskRecord>(testing::taskJSON("task-" + std::to_string(i)));
    // Texts that the writer escapes or replaces, and the optional members now and then.
    t.title = "Fix \"the\" build\\n " + std::to_string(i);
    t.lastMessage = i % 3 ? std::string("跑完了测试 — 3 of 120 fail\n\t\x01") : std::string("bad \xff byte");
    if (i % 4 == 0)
        t.pendingRequest = PendingRequest{
            .id = "r" + std::to_string(i), .kind = PendingRequest::Kind::command, .summary = "npm test"};
    if (i % 5 == 0) t.worktreePath = "/home/u/src/app/.worktrees/w" + std::to_string(i);
    if (i % 7 == 0) t.model = "gpt-5";
    return t;
}

Snapshot snapshotOf(int tasks) {
    Snapshot s;
    AgentInfo agent = ProtocolJSON::decode<AgentInfo>(testing::agentJSON());
    s.agents = {agent};
    for (int i = 0; i < tasks; ++i) s.tasks.push_back(taskNumber(i));
    s.projects = {ProtocolJSON::decode<Project>(
        R"({"agentId":"a1","path":"/home/u/src/app","name":"app","lastUsedAt":"2025-03-07T09:05:02Z","pinned":true})")};
    s.recentResults = {CommandResult{.commandId = "c1", .ok = true, .finishedAt = "2025-03-07T09:05:02Z"}};
    s.recentMessages = {ProtocolJSON::decode<TaskMessages>(testing::messagesJSON())};
    s.seq = 42;
    s.generatedAt = "2025-03-07T09:05:04Z";
    return s;
}

// The frame as the sealed records write it, the reference for the writer.
std::string recordsFrameText(const Event& event, const PairSealer& sealer) {
    return ProtocolJSON::encode(AgentFrame{AgentFrame::FrameType::event, SealedEvent::seal(event, "a1", sealer)});
}

TEST(RelayEventSealing, WritesEachEventAsItsSealedRecordsWouldByteForByte) {
    auto nonces = std::make_shared<NonceFromContext>();
    const PairSealer sealer(PairKey::random(), [nonces](std::string_view context) { return (*nonces)(context); });
    asio::thread_pool helpers(3);
    const SealingHelper helper = [&](std::function<void()> work) { asio::post(helpers, std::move(work)); };

    const Event events[] = {
        Event::makeSnapshot(Snapshot{.generatedAt = "2025-03-07T09:05:04Z"}),
        Event::makeSnapshot(snapshotOf(1)),
        // Slices of the tasks on several threads, the last one short.
        Event::makeSnapshot(snapshotOf(5000)),
        Event::makeTaskUpdated(taskNumber(8)),
        Event::makeTaskRemoved("task-1"),
        Event::makeCommandResult(CommandResult{.commandId = "c1", .ok = false, .error = "失败", .finishedAt = "t"}),
        Event::makeNotify(Notify::taskDone("task-1", "done", "body", "Mac")),
        Event::makeTaskMessages(ProtocolJSON::decode<TaskMessages>(testing::messagesJSON())),
    };
    for (const auto& event : events) {
        SCOPED_TRACE(std::string(rawValue(event.kind())));
        const std::string expected = recordsFrameText(event, sealer);
        EXPECT_EQ(relayEventFrameText(event, "a1", sealer), expected);
        EXPECT_EQ(relayEventFrameText(event, "a1", sealer, helper, 3), expected);
    }
    // And the phone reads the big one back, as written (the byte that is no UTF-8 replaced).
    const auto frame = ProtocolJSON::decode<AgentFrame>(relayEventFrameText(events[2], "a1", sealer, helper, 3));
    EXPECT_EQ(SealedEvent::open(frame.event, sealer), ProtocolJSON::decode<Event>(ProtocolJSON::encode(events[2])));
}

// A big snapshot is sealed on the sealing threads, its tasks spread over more than one; anything
// else is sealed on the thread that sends it, without a hand-over.
TEST(RelayEventSealing, SealsBigSnapshotsOnItsThreadsAndTheRestWhereTheyAreSent) {
    asio::io_context io;
    RelayEventSealing sealing(4);
    auto nonces = std::make_shared<NonceFromContext>();
    const PairSealer sealer(PairKey::random(), [nonces](std::string_view context) { return (*nonces)(context); });
    const auto here = std::this_thread::get_id();

    const Event big = Event::makeSnapshot(snapshotOf(20'000));
    const std::string text = runAwaitable(io, sealing.frameText(big, "a1", sealer));
    EXPECT_FALSE(nonces->taskThreads.contains(here));
    EXPECT_GE(nonces->taskThreads.size(), 2u);
    EXPECT_EQ(text, recordsFrameText(big, sealer));

    const Event small[] = {Event::makeSnapshot(snapshotOf(RelayEventSealing::bigSnapshotTasks - 1)),
                           Event::makeTaskUpdated(taskNumber(3))};
    for (const auto& event : small) {
        nonces->taskThreads.clear();
        const std::size_t before = nonces->seals;
        EXPECT_EQ(runAwaitable(io, sealing.frameText(event, "a1", sealer)), recordsFrameText(event, sealer));
        EXPECT_GT(nonces->seals, before);
        EXPECT_EQ(nonces->taskThreads, std::set<std::thread::id>{here});
    }
}

// A task that cannot be sealed fails the whole snapshot, and only once no other thread reads the
// snapshot's tasks any more (the sanitizer build sees a late reader).
TEST(RelayEventSealing, ATaskThatCannotBeSealedFailsTheSnapshot) {
    const PairSealer sealer(PairKey::random(), [](std::string_view context) {
        return Bytes(context.find("task-1500") == std::string_view::npos ? 12 : 11, 7);
    });
    asio::thread_pool helpers(3);
    const SealingHelper helper = [&](std::function<void()> work) { asio::post(helpers, std::move(work)); };
    for (int round = 0; round < 5; ++round) {
        auto event = std::make_unique<Event>(Event::makeSnapshot(snapshotOf(2000)));
        EXPECT_THROW(relayEventFrameText(*event, "a1", sealer, helper, 3), CryptoError);
        event.reset();
    }
    asio::io_context io;
    RelayEventSealing sealing(4);
    EXPECT_THROW(runAwaitable(io, sealing.frameText(Event::makeSnapshot(snapshotOf(2000)), "a1", sealer)), CryptoError);
}

}  // namespace
}  // namespace wendro
