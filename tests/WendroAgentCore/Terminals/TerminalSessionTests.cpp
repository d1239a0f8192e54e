#include "WendroAgentCore/Terminals/TerminalSession.hpp"

#include "FakePseudoTerminal.hpp"
#include "Support/RunAwaitable.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using testing::FakePseudoTerminal;
using testing::RecordingListener;
using testsupport::runAwaitable;
using testsupport::settle;

TEST(TerminalReplayBuffer, SnapshotsStartAtALineAnEscapeOrACharacter) {
    constexpr std::size_t capacity = 262'144;
    {
        TerminalReplayBuffer buffer(capacity);
        buffer.append("middle of a line\nnext");
        EXPECT_EQ(buffer.snapshot(), "middle of a line\nnext");  // never cut: whole
    }
    {
        // 300,000 bytes: not trimmed yet, but the snapshot is the last 262,144 from after a line feed.
        TerminalReplayBuffer buffer(capacity);
        std::string text(300'000, 'a');
        text[300'000 - capacity + 10] = '\n';
        buffer.append(text);
        EXPECT_FALSE(buffer.trimmed());
        EXPECT_EQ(buffer.size(), 300'000u);
        EXPECT_EQ(buffer.snapshot().size(), capacity - 11);
        buffer.append(std::string(224'289, 'b'));  // 524,289 bytes: cut back and marked
        EXPECT_TRUE(buffer.trimmed());
        EXPECT_EQ(buffer.size(), capacity);
    }
    // Once cut, a snapshot of a tail without a line feed starts at an escape or a character.
    struct Case {
        const char* name;
        std::string tail;
        std::string expected;
    } cases[] = {
        {"escape", "ab\x1b[31mr", "\x1b[31mr"},
        {"two continuation bytes", "\x80\x80zzzzzz", "zzzzzz"},
        {"three continuation bytes", "\xbf\xbf\xbfzzzzz", "zzzzz"},
        {"a character start", "\xe4\xb8\xadzzzzz", "\xe4\xb8\xadzzzzz"},
    };
    for (const auto& c : cases) {
        TerminalReplayBuffer buffer(8);
        buffer.append(std::string(17, 'x'));  // trimmed to its last 8
        buffer.append(c.tail);
        EXPECT_EQ(buffer.snapshot(), c.expected) << c.name;
    }
}

struct SessionFixture : ::testing::Test {
    boost::asio::io_context io;
    ManualClock clock;
    std::shared_ptr<FakePseudoTerminal> pty = std::make_shared<FakePseudoTerminal>();
    std::shared_ptr<TerminalSession> session;
    int ends = 0;

    void SetUp() override {
        TerminalSessionInfo info{"id-1", "sh", "/tmp", 80, 24, 0, std::nullopt};
        session = std::make_shared<TerminalSession>(io.get_executor(), "id-1", info, pty, 262'144, 20ms, clock);
        session->start([this] { ++ends; });
    }
    void TearDown() override {
        pty->finish(0);  // ends the pump and the exit watcher
        clock.advance(2s);
        settle(io);
    }
    std::shared_ptr<RecordingListener> attach(const std::string& id) {
        auto listener = std::make_shared<RecordingListener>(id);
        EXPECT_TRUE(runAwaitable(io, session->attach(listener)));
        return listener;
    }
    void print(std::size_t bytes) {
        pty->out.send(std::string(bytes, 'o'));
        settle(io);
    }
};

TEST_F(SessionFixture, OutputIsCoalescedAndCutIntoPiecesOfAtMost64KiB) {
    auto phone = attach("a");
    print(10);  // after a quiet window: out at once
    EXPECT_EQ(phone->outputSizes(), (std::vector<std::size_t>{10}));
    phone->events.clear();
    clock.advance(5ms);
    print(10);
    clock.advance(5ms);
    print(10);
    EXPECT_TRUE(phone->events.empty());
    clock.advance(10ms);  // 20 ms after the previous flush
    settle(io);
    EXPECT_EQ(phone->outputSizes(), (std::vector<std::size_t>{20}));

    phone->events.clear();
    for (int i = 0; i < 4; ++i) print(16'384);  // exactly 65,536 pending: out at once
    EXPECT_EQ(phone->outputSizes(), (std::vector<std::size_t>{65'536}));

    phone->events.clear();
    print(60'000);
    print(16'384);
    EXPECT_EQ(phone->outputSizes(), (std::vector<std::size_t>{65'536, 10'848}));
}

TEST_F(SessionFixture, AttachingReplaysWhatCameBeforeAndNeverMoreThanFourListen) {
    pty->out.send("before\n");
    settle(io);
    auto first = std::make_shared<RecordingListener>("a");
    auto attached = runAwaitable(io, session->attach(first));
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->replay, "before\n");
    EXPECT_FALSE(attached->exitCode);
    auto second = attach("b");
    for (const char* id : {"c", "d"}) attach(id);
    // Four places, taken by unproven phones as much as by proven ones; but with all four taken,
    // the first never proven gives its place up to the next phone.
    runAwaitable(io, session->markVerified("c"));
    EXPECT_TRUE(runAwaitable(io, session->attach(std::make_shared<RecordingListener>("e"))));
    EXPECT_EQ(first->endedCount, 1);
    EXPECT_TRUE(runAwaitable(io, session->attach(std::make_shared<RecordingListener>("f"))));
    EXPECT_EQ(second->endedCount, 1);
    for (const char* id : {"c", "d", "e", "f"}) runAwaitable(io, session->markVerified(id));
    EXPECT_FALSE(runAwaitable(io, session->attach(std::make_shared<RecordingListener>("g"))));
    runAwaitable(io, session->detach("d"));
    EXPECT_TRUE(runAwaitable(io, session->attach(std::make_shared<RecordingListener>("g"))));
    runAwaitable(io, session->markVerified("g"));
    EXPECT_FALSE(runAwaitable(io, session->attach(std::make_shared<RecordingListener>("h"))));
    auto again = std::make_shared<RecordingListener>("e");
    EXPECT_TRUE(runAwaitable(io, session->attach(again)));  // replaces the listener of that id
    print(5);
    clock.advance(20ms);
    settle(io);
    EXPECT_TRUE(first->events.empty());
    EXPECT_EQ(again->outputSizes(), (std::vector<std::size_t>{5}));
}

TEST_F(SessionFixture, IdleUntilAPhoneIsVerifiedAndAgainWhenTheLastOneLeaves) {
    const auto created = clock.now();
    EXPECT_EQ(runAwaitable(io, session->idleSince()), created);
    attach("a");
    attach("b");
    runAwaitable(io, session->markVerified("nobody"));
    EXPECT_EQ(runAwaitable(io, session->idleSince()), created);
    runAwaitable(io, session->markVerified("a"));
    EXPECT_FALSE(runAwaitable(io, session->idleSince()));
    clock.advance(1h);
    runAwaitable(io, session->detach("b"));  // never verified: still watched
    EXPECT_FALSE(runAwaitable(io, session->idleSince()));
    runAwaitable(io, session->detach("a"));
    EXPECT_EQ(runAwaitable(io, session->idleSince()), clock.now());
}

TEST_F(SessionFixture, TheExitComesAfterTheLastOutputAndEndsInputAndResizing) {
    auto phone = attach("a");
    EXPECT_TRUE(runAwaitable(io, session->write("ls\n")));
    runAwaitable(io, session->resize(0, 5000));
    EXPECT_EQ(pty->size, (std::pair<std::uint16_t, std::uint16_t>{1, 1000}));
    pty->out.send("last words");
    pty->finish(3);
    settle(io);
    clock.advance(50ms);  // in case the exit was seen before the end of the output
    settle(io);
    ASSERT_EQ(phone->events.size(), 2u);
    EXPECT_EQ(phone->events[0], TerminalEvent::output("last words"));
    EXPECT_EQ(phone->events[1], TerminalEvent::exit(3));
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(pty->closes, 1);
    EXPECT_EQ(runAwaitable(io, session->info()).exited, TerminalSessionExit{3});

    EXPECT_TRUE(runAwaitable(io, session->write("ignored")));
    EXPECT_EQ(pty->written, "ls\n");
    runAwaitable(io, session->resize(50, 50));
    EXPECT_EQ(runAwaitable(io, session->info()).cols, 1);
    auto late = runAwaitable(io, session->attach(std::make_shared<RecordingListener>("late")));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->replay, "last words");
    EXPECT_EQ(late->exitCode, 3);
}

TEST_F(SessionFixture, AnExitWhileTheOutputStaysOpenIsRecordedASecondLater) {
    auto phone = attach("a");
    pty->out.send("x");
    pty->exitBox.resolve(0);  // a background job still holds the terminal
    settle(io);
    EXPECT_FALSE(runAwaitable(io, session->info()).exited);
    for (int i = 0; i < 25 && !runAwaitable(io, session->info()).exited; ++i) {
        clock.advance(50ms);
        settle(io);
    }
    EXPECT_EQ(runAwaitable(io, session->info()).exited, TerminalSessionExit{0});
    ASSERT_EQ(phone->events.size(), 2u);
    EXPECT_EQ(phone->events[0], TerminalEvent::output("x"));
}

TEST_F(SessionFixture, ClosingTellsEveryListenerAndHangsUp) {
    auto a = attach("a"), b = attach("b");
    print(3);
    runAwaitable(io, session->close());
    EXPECT_EQ(a->outputSizes(), (std::vector<std::size_t>{3}));
    EXPECT_EQ(a->endedCount, 1);
    EXPECT_EQ(b->endedCount, 1);
    EXPECT_EQ(pty->closes, 1);
    // Its program still ends and is told to the registry.
    pty->finish(129);
    settle(io);
    EXPECT_EQ(ends, 1);
}

}  // namespace
}  // namespace wendro
