#include "WendroAgentCore/Relay/RelayCommandIntake.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using testsupport::runAwaitable;
using testsupport::runUntil;

// The session's side: the acks and answers the intake gives, in order.
struct Link final : RelayCommandLink {
    std::vector<std::string> acks;
    std::map<std::string, std::vector<std::string>> answers;  // id -> "ok" or the error
    asio::awaitable<void> acknowledge(std::string id) override {
        acks.push_back(std::move(id));
        co_return;
    }
    std::optional<std::filesystem::path> answerFile;  // when set: which answers it held as each went
    std::map<std::string, bool> inFileAsItWent;
    asio::awaitable<void> answer(CommandResult result) override {
        answers[result.commandId].push_back(result.ok ? "ok" : result.error.value_or("?"));
        if (answerFile) {
            bool found = false;
            for (const auto& kept : RelayAnswerStore(*answerFile).kept()) found = found || kept.result == result;
            inFileAsItWent[result.commandId] = found;
        }
        co_return;
    }
    asio::awaitable<void> answerFromTask(CommandResult result) override { return answer(std::move(result)); }
};

// Runs each command at once, or holds it until released.
struct Handler final : CommandHandler {
    std::vector<std::string> ran;
    bool hold = false;
    std::vector<std::shared_ptr<OneShotContinuation<void>>> held;
    asio::awaitable<CommandResult> handleCommand(Command command) override { return run(this, std::move(command)); }
    static asio::awaitable<CommandResult> run(Handler* self, Command command) {
        self->ran.push_back(command.id);
        if (self->hold) {
            auto gate = OneShotContinuation<void>::create();
            self->held.push_back(gate);
            co_await gate->value();
        }
        co_return CommandResult{.commandId = command.id, .ok = true};
    }
};

class RelayCommandIntakeTest : public ::testing::Test {
protected:
    void make(std::shared_ptr<RelayCommandLedger> ledger = nullptr, RelayCommandIntake::Limits limits = {},
              std::shared_ptr<RelayAnswerStore> answers = nullptr) {
        intake = std::make_shared<RelayCommandIntake>(asio::make_strand(io.get_executor()), std::move(ledger), handler, limits,
                                                      &clock, std::move(answers));
        intake->attach(link);
    }
    Command command(const std::string& id, Clock::WallTime created, bool reads = false) {
        nlohmann::json json = reads ? nlohmann::json{{"id", id},
                                                     {"kind", "fetchMessages"},
                                                     {"fetchMessages", {{"taskId", "codex:t"}}}}
                                    : nlohmann::json{{"id", id}, {"kind", "interrupt"}, {"interrupt", {{"taskId", "codex:t"}}}};
        json["createdAt"] = ProtocolJSON::timestamp(created);
        json["agentId"] = "agent-1";
        return ProtocolJSON::decode<Command>(json.dump());
    }
    void take(Command c) {
        std::string id = c.id;
        asio::post(io, [this, c = std::move(c), id]() mutable { intake->take(std::move(c), id); });
    }

    asio::io_context io;
    ManualClock clock;
    std::shared_ptr<Handler> handler = std::make_shared<Handler>();
    std::shared_ptr<Link> link = std::make_shared<Link>();
    std::shared_ptr<RelayCommandIntake> intake;
};

// A command runs once: a repeat within its window is acknowledged and not run; one created outside
// the window either way is acknowledged, answered with how far the clocks are apart, and kept: its
// repeat is not answered again, nor run once the clock is right.
TEST_F(RelayCommandIntakeTest, RunsEachFreshCommandOnceAndAcknowledgesEveryOne) {
    make();
    const auto created = clock.now() - 601s;
    take(command("a", clock.now()));
    take(command("a", clock.now()));
    take(command("old", created));
    take(command("ahead", clock.now() + 601s));
    take(command("old", created));
    ASSERT_TRUE(runUntil(io, [&] { return link->acks.size() == 5 && link->answers.size() == 3; }));
    EXPECT_EQ(handler->ran, std::vector<std::string>{"a"});
    EXPECT_EQ(link->answers["a"], std::vector<std::string>{"ok"});
    const std::string refused = "命令的创建时间超出 600 秒窗口，拒绝执行：电脑的时钟和手机的相差 601 秒";
    EXPECT_EQ(link->answers["old"], std::vector<std::string>{refused + "（电脑快），请校准时间后再试"});
    EXPECT_EQ(link->answers["ahead"], std::vector<std::string>{refused + "（电脑慢），请校准时间后再试"});

    clock.setNow(created);  // the clock put right: "old" is fresh now
    take(command("old", created));
    ASSERT_TRUE(runUntil(io, [&] { return link->acks.size() == 6; }));
    io.poll();
    EXPECT_EQ(handler->ran, std::vector<std::string>{"a"});
    EXPECT_EQ(link->answers["old"].size(), 1u);
}

// Beyond the running and the waiting room a command is refused as one too many, and stays
// refused when it comes again; the quit refuses those still waiting, and nothing more runs.
TEST_F(RelayCommandIntakeTest, RefusesBeyondItsRoomsAndAtTheQuit) {
    handler->hold = true;
    make(nullptr, {.maxCommandsRunning = 1, .maxCommandsWaiting = 1});
    for (const auto* id : {"run", "wait", "busy"}) take(command(id, clock.now()));
    ASSERT_TRUE(runUntil(io, [&] { return link->acks.size() == 3; }));
    EXPECT_EQ(link->answers["busy"], std::vector<std::string>{RelayCommandIntake::busyRefusal});
    take(command("busy", clock.now()));
    ASSERT_TRUE(runUntil(io, [&] { return link->acks.size() == 4; }));
    EXPECT_EQ(link->answers["busy"].size(), 1u);

    intake->quit();
    runAwaitable(io, intake->refuseUnstarted());
    EXPECT_EQ(link->answers["wait"], std::vector<std::string>{RelayCommandIntake::quittingRefusal});
    for (auto& gate : handler->held) gate->resumeReturning();
    ASSERT_TRUE(runUntil(io, [&] { return link->answers.count("run") > 0; }));
    EXPECT_EQ(handler->ran, std::vector<std::string>{"run"});
}

// Answers handed to the connection count as read only once the relay says so. The next run gives
// the others again as they were, kept in their file; without one it can only say they were
// interrupted.
TEST_F(RelayCommandIntakeTest, AnAnswerNotKnownToBeReadIsGivenAgainAsItWas) {
    testsupport::TempFolder folder("wendro-intake");
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "answers kept in a file" : "answers kept in memory");
        const auto file = folder.path() / (kept ? "kept.log" : "memory.log");
        auto answers = [&] {
            return kept ? std::make_shared<RelayAnswerStore>(folder.path() / "relay-answers.jsonl") : nullptr;
        };
        const CommandResult unread{
            .commandId = "unread", .ok = false, .error = "no such task", .finishedAt = "2026-12-31T07:00:00.125Z"};
        {
            make(std::make_shared<RelayCommandLedger>(file), {}, answers());
            take(command("read", clock.now()));
            take(command("unread", clock.now()));
            ASSERT_TRUE(runUntil(io, [&] { return link->answers.size() == 2; }));
            intake->handed(CommandResult{.commandId = "read", .ok = true, .finishedAt = "2026-12-31T07:00:00.000Z"});
            intake->handed(unread);
            intake->handedConfirmed(1);
            runAwaitable(io, intake->saveAtEnd());
            intake.reset();
        }
        make(std::make_shared<RelayCommandLedger>(file), {}, answers());
        const auto again = intake->answersAgain();
        ASSERT_EQ(again.size(), 1u);
        if (kept) EXPECT_EQ(again.front(), unread);
        else EXPECT_EQ(again.front().error, RelayCommandIntake::interruptedAnswer);
        EXPECT_EQ(again.front().commandId, "unread");
        link->answers.clear();
    }
}

// An answer to a command whose id waited for the disk (one that ran, a refusal, one refused at the
// quit while it waited) is in the answer file before it goes; one on its way is neither given again
// nor called interrupted by a new connection of the same run. After a kill, even one during the
// stop, the next start gives each again as it was; a read's answer waits for no disk, so it is the
// one left "interrupted".
TEST_F(RelayCommandIntakeTest, AnAnswerThatMustNotBeLostIsInTheFileBeforeItGoes) {
    testsupport::TempFolder folder("wendro-intake");
    const auto ledgerFile = folder.path() / "ledger.log";
    const auto answerFile = folder.path() / "relay-answers.jsonl";
    link->answerFile = answerFile;
    {
        make(std::make_shared<RelayCommandLedger>(ledgerFile), {.maxCommandsRunning = 1},
             std::make_shared<RelayAnswerStore>(answerFile));
        take(command("ran", clock.now()));
        take(command("old", clock.now() - RelayCommandIntake::recentCommandWindow - 1h));
        take(command("read", clock.now(), true));
        ASSERT_TRUE(runUntil(io, [&] { return link->answers.size() == 3; }));
        EXPECT_EQ(link->inFileAsItWent, (std::map<std::string, bool>{{"old", true}, {"ran", true}, {"read", false}}));
        EXPECT_TRUE(intake->answersAgain().empty());

        handler->hold = true;
        take(command("running", clock.now()));
        take(command("waiting", clock.now()));
        ASSERT_TRUE(runUntil(io, [&] { return handler->held.size() == 1 && link->acks.size() == 5; }));
        intake->quit();
        runAwaitable(io, intake->refuseUnstarted());
        EXPECT_EQ(link->answers["waiting"], std::vector<std::string>{RelayCommandIntake::quittingRefusal});
        EXPECT_TRUE(link->inFileAsItWent["waiting"]);
        handler->held.front()->resumeReturning();
        ASSERT_TRUE(runUntil(io, [&] { return link->answers.count("running") > 0; }));

        runAwaitable(io, intake->ledger()->save());  // the ids on record, as a kill leaves them
        intake.reset();                              // killed: no answer saved at the end
    }
    link->answers.clear();
    make(std::make_shared<RelayCommandLedger>(ledgerFile), {}, std::make_shared<RelayAnswerStore>(answerFile));
    std::map<std::string, std::string> again;
    for (const auto& result : intake->answersAgain()) again[result.commandId] = result.ok ? "ok" : result.error.value_or("?");
    EXPECT_EQ(again.at("ran"), "ok");
    EXPECT_NE(again.at("old"), RelayCommandIntake::interruptedAnswer);
    EXPECT_EQ(again.at("read"), RelayCommandIntake::interruptedAnswer);
    EXPECT_EQ(again.at("running"), "ok");
    EXPECT_EQ(again.at("waiting"), RelayCommandIntake::quittingRefusal);
}

}  // namespace
}  // namespace wendro
