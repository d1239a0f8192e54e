#pragma once

// The phone commands of one relay session from the moment one is opened: the ledger that keeps a
// relay from having a command run twice, the rooms of running and waiting commands, the acks, the
// refusals, and which answers the relay is known to have read (those it is not are kept whole, to
// be given again as they were). It lives on its session's strand
// and reaches the relay only through its RelayCommandLink.

#include "WendroProtocol/Command.hpp"
#include "WendroConnectorKit/Dispatch/CommandHandler.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroAgentCore/Relay/RelayAnswerStore.hpp"
#include "WendroAgentCore/Relay/RelayCommandLedger.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

// What the intake needs of its session.
class RelayCommandLink {
public:
    virtual ~RelayCommandLink() = default;
    // On the strand: `id` acknowledged on the current connection (nothing without one).
    virtual asio::awaitable<void> acknowledge(std::string id) = 0;
    // On the strand: the answer sent, or held until it can be.
    virtual asio::awaitable<void> answer(CommandResult result) = 0;
    // From a command's own task: as answer(), and to a successor once the session has ended.
    virtual asio::awaitable<void> answerFromTask(CommandResult result) = 0;
};

struct RelayCommandIntakeLimits {
    std::size_t maxCommandsRunning = 32;
    std::size_t maxCommandsWaiting = 512;
    std::size_t maxCommandsInIntake = 1024;
};

class RelayCommandIntake final : public std::enable_shared_from_this<RelayCommandIntake> {
public:
    // A command created further from the host's clock than this (either way) is refused, and
    // an accepted one is remembered until this long after its creation, so neither an old nor a
    // remembered one runs again.
    static constexpr std::chrono::seconds recentCommandWindow{600};
    // The answer to a command that finds the running and the waiting room full.
    static constexpr const char* busyRefusal = "电脑上同时在处理的命令太多，这条没有执行，请稍后再试";
    // The answer to a command that finds the ledger full of ids it must keep until their window ends.
    static constexpr const char* ledgerFullRefusal = "电脑最近收到的命令太多，记不下这条，所以没有执行；请过一会儿再试";
    // The answer to a command whose handler is gone, or that had not started when the computer began to quit.
    static constexpr const char* quittingRefusal = "电脑正在退出";
    // The answer to a command whose id could not be put on record: run unrecorded, a relay could
    // have it run again after a restart.
    static constexpr const char* diskFullRefusal = "电脑的磁盘满了，记不下这条命令，所以没有执行；腾出空间后再试";
    static constexpr const char* unrecordedRefusal = "电脑记不下这条命令，所以没有执行：";
    // The answer, at the next start, to a command accepted by a run that ended (killed) before answering it.
    static constexpr const char* interruptedAnswer = "电脑上的 wendro 重启了，这条命令被打断，可能没有执行完";
    // How often a ledger write that failed is tried again while answers wait for it.
    static constexpr std::chrono::seconds retryInterval{1};
    // How long after a change the answers not known to be read are written.
    static constexpr std::chrono::seconds answersSaveDelay{1};

    using Limits = RelayCommandIntakeLimits;

    // `ledger`, `answers`: none, a memory-only one. `clock` outlives the intake.
    RelayCommandIntake(Actor::Strand strand, std::shared_ptr<RelayCommandLedger> ledger, std::weak_ptr<CommandHandler> handler,
                       Limits limits, Clock* clock, std::shared_ptr<RelayAnswerStore> answers = nullptr);

    // Everything below on the strand.
    void attach(std::weak_ptr<RelayCommandLink> link) { link_ = std::move(link); }
    const std::shared_ptr<RelayCommandLedger>& ledger() const { return ledger_; }
    const std::shared_ptr<RelayAnswerStore>& answers() const { return answers_; }

    // One opened command; `ackId` is the id the relay knows it by. Returns at once; the record,
    // the run, the ack and the answer go on in tasks of their own.
    void take(Command command, std::string ackId);
    // True while no further frame is to be read: the intake is full, or the computer quits.
    bool holdsReading() const { return quitting_ || inIntake_ >= limits_.maxCommandsInIntake; }
    // Returns once holdsReading() may have changed, or wakeReader() was called.
    asio::awaitable<void> roomToRead();
    void wakeReader();

    // From here on nothing new runs: commands are refused as the computer quits.
    void quit() { quitting_ = true; }
    // Every accepted command not started yet is answered with quittingRefusal.
    asio::awaitable<void> refuseUnstarted();
    // Returns once no command is in intake.
    asio::awaitable<void> drained();
    // What an earlier failed write left pending, and the answers given, on disk before the end.
    asio::awaitable<void> saveAtEnd();

    // `result` was handed to the current connection: kept until the relay is known to have read it.
    void handed(const CommandResult& result);
    std::size_t handedCount() const { return handed_.size(); }
    // The first `count` answers handed to the connection reached the relay: on record as answered.
    void handedConfirmed(std::size_t count);
    // The answers handed to the connection, taken from it: the connection goes.
    std::vector<std::string> takeHanded() { return std::exchange(handed_, {}); }
    // `ids`, taken before, reached the relay.
    void confirmed(const std::vector<std::string>& ids);
    void connectionReleased();

    // What a new connection answers again, oldest first: each answer not known to have been read
    // (of this run or an earlier one) as it was, and for each command an earlier run accepted
    // and never answered, interruptedAnswer.
    std::vector<CommandResult> answersAgain();

    // The answer to a command created further from the host's clock than the window: how far the
    // clocks are apart, and which is ahead.
    static std::string staleRefusalOf(std::optional<std::chrono::sys_seconds> created, Clock::WallTime now);

    CommandResult refusalOf(std::string id, std::optional<std::string> taskId, std::string text) const;

private:
    static asio::awaitable<void> commandTask(std::shared_ptr<RelayCommandIntake> self, std::shared_ptr<RelayCommandLink> link,
                                             Command command);
    static asio::awaitable<void> ackTask(std::weak_ptr<RelayCommandLink> weak, std::string id);
    // Once the write that puts the command's id on record has ended (when it needs one): runs it,
    // or answers its refusal, and acknowledges it.
    static asio::awaitable<void> acceptTask(std::shared_ptr<RelayCommandIntake> self, std::shared_ptr<RelayCommandLink> link,
                                            std::optional<Command> command, std::optional<CommandResult> refusal,
                                            std::string id, std::shared_ptr<RelayCommandLedger::Write> write);
    // Returns once the record of `id` is on disk, trying the ledger's write again on a timer.
    asio::awaitable<void> untilRecorded(std::string id);
    static asio::awaitable<void> retryTask(std::shared_ptr<RelayCommandIntake> self);
    // The kept answers into their file a while after they changed.
    void answersChanged();
    static asio::awaitable<void> answersSaveTask(std::shared_ptr<RelayCommandIntake> self);
    asio::awaitable<void> saveAnswers();
    // Before the answer to a command whose id waited for the disk goes out: in the answer file,
    // so that a kill before the relay is known to have read it leaves the answer itself to the
    // next start, never "interrupted" for a command that was answered.
    asio::awaitable<void> keepBeforeAnswering(const CommandResult& result);
    // Logs the first failure of a run of them and the write that ends it.
    asio::awaitable<void> writingAnswers(asio::awaitable<void> write);
    void startWaitingCommands();
    void commandFinished();
    void intakeFinished();
    Clock& clock() const { return *clock_; }

    Actor::Strand strand_;
    std::shared_ptr<RelayCommandLedger> ledger_;
    std::shared_ptr<RelayAnswerStore> answers_;
    std::weak_ptr<CommandHandler> handler_;
    Limits limits_;
    Clock* clock_;
    std::weak_ptr<RelayCommandLink> link_;
    bool quitting_ = false;
    std::size_t held_ = 0;  // accepted and not yet answered: in intake, waiting or running
    std::size_t running_ = 0;
    std::deque<Command> waiting_;
    bool retrying_ = false;
    std::vector<std::shared_ptr<OneShotContinuation<void>>> recordWaiters_;  // woken after each retry
    std::size_t inIntake_ = 0;                                               // the saved id, the ack, a refusal still under way
    std::shared_ptr<OneShotContinuation<void>> room_;                        // the receive loop waiting for room
    std::shared_ptr<OneShotContinuation<void>> empty_;                       // a stop waiting for the intake to end
    // Ids of the answers handed to the current connection, oldest first, not yet known to have
    // reached the relay: a pong or the relay's answer to the close says they did. Lost with the
    // connection, their answers stay in answers_, for the next connection or start to give again.
    std::vector<std::string> handed_;
    bool ledgerFailing_ = false;  // logged once per run of failures
    bool answersSaveDue_ = false;
    bool answersFailing_ = false;  // logged once per run of failures
    LogRateLimiter refusedLines_{20, std::chrono::minutes(1)};
    LogRateLimiter staleLines_{20, std::chrono::minutes(1)};
    LogRateLimiter unkeptLines_{20, std::chrono::minutes(1)};
};

}  // namespace wendro
