#include "WendroAgentCore/Relay/RelayCommandIntake.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::relayclient); }

// An id is kept until a command created at the far end of the window would be refused by its age.
static_assert(RelayCommandLedger::steadyKeep >= 2 * RelayCommandIntake::recentCommandWindow);

bool diskFull(const std::system_error& error) {
    return error.code() == std::errc::no_space_on_device || error.code().value() == EDQUOT;
}

}  // namespace

RelayCommandIntake::RelayCommandIntake(Actor::Strand strand, std::shared_ptr<RelayCommandLedger> ledger,
                                       std::weak_ptr<CommandHandler> handler, Limits limits, Clock* clock,
                                       std::shared_ptr<RelayAnswerStore> answers)
    : strand_(std::move(strand)), ledger_(ledger ? std::move(ledger) : std::make_shared<RelayCommandLedger>()),
      answers_(answers ? std::move(answers) : std::make_shared<RelayAnswerStore>()), handler_(std::move(handler)),
      limits_(limits), clock_(clock) {}

CommandResult RelayCommandIntake::refusalOf(std::string id, std::optional<std::string> taskId, std::string text) const {
    CommandResult result;
    result.commandId = std::move(id);
    result.ok = false;
    result.error = std::move(text);
    result.taskId = std::move(taskId);
    result.finishedAt = ProtocolJSON::timestamp(clock().now());
    return result;
}

std::string RelayCommandIntake::staleRefusalOf(std::optional<std::chrono::sys_seconds> created, Clock::WallTime now) {
    std::string text = "命令的创建时间超出 " + std::to_string(recentCommandWindow.count()) + " 秒窗口，拒绝执行：";
    if (!created) return text + "创建时间无法识别";
    const auto ahead = std::chrono::floor<std::chrono::seconds>(now) - *created;
    const auto apart = ahead < std::chrono::seconds::zero() ? -ahead : ahead;
    return text + "电脑的时钟和手机的相差 " + std::to_string(apart.count()) + " 秒（" +
           (ahead > std::chrono::seconds::zero() ? "电脑快" : "电脑慢") + "），请校准时间后再试";
}

// ---- taking a command in ---------------------------------------------------------------------

void RelayCommandIntake::take(Command command, std::string ackId) {
    // The creation time is sealed with the command, so the relay cannot refresh it.
    std::optional<std::chrono::sys_seconds> created;
    if (auto at = parseInternetDateTimeWithFraction(command.createdAt)) created = std::chrono::floor<std::chrono::seconds>(*at);
    auto now = clock().now();
    const RelayCommandLedger::Instant at{now, clock().steadyNow()};
    bool fresh = created && *created <= now + recentCommandWindow && *created >= now - recentCommandWindow;
    // A refusal for its age is said and kept like any other: the same command may be fresh once
    // the clock is put right, and must not run then. It is kept until a command created then
    // would be refused by its age again (and the ledger's steady time besides).
    if (!fresh) {
        if (auto skipped = staleLines_.admit(clock().steadyNow())) {
            std::string more = *skipped == 0 ? std::string() : "（此前还有 " + std::to_string(*skipped) + " 条没记下）";
            log().warning("命令的创建时间超出 ", logPublic(static_cast<std::int64_t>(recentCommandWindow.count())),
                          " 秒窗口，拒绝执行：", logPublic(command.id), "（createdAt ", logPublic(command.createdAt), "）",
                          logPublic(more));
        }
    }
    auto link = link_.lock();
    if (!link) return;
    // Kept until the command would be refused by its age anyway: a repeat is acknowledged, not run.
    const bool room = held_ < limits_.maxCommandsRunning + limits_.maxCommandsWaiting;
    // A command that will run and change something needs its id on disk first, and so does a
    // refusal: the next start must not run what this one said it did not. One that only reads
    // changes nothing run again after a restart, so its id need not wait for the disk.
    using Keep = RelayCommandLedger::Keep;
    const Keep keep = !fresh                ? Keep::refused
                      : command.onlyReads() ? Keep::yielding
                      : room && !quitting_  ? Keep::awaited
                                            : Keep::refused;
    using Admission = RelayCommandLedger::Admission;
    auto admitted = ledger_->admit(command.id, created ? *created + recentCommandWindow : now, at, keep);
    // Too many in hand, or the ledger full of ids it must keep: answered, and not run later either way.
    auto tooMany = [&](LogRateLimiter& lines, const auto& line) {
        if (auto skipped = lines.admit(clock().steadyNow())) {
            if (*skipped == 0) log().warning(line, logPublic(command.id));
            else log().warning(line, logPublic(command.id), "（此前还有 ", logPublic(*skipped), " 条没记下）");
        }
    };
    if (admitted.admission == Admission::unkept) {
        // Not even its refusal can be kept: nothing is said, not the ack either, so the relay keeps
        // it for a later delivery and no answer is contradicted.
        tooMany(unkeptLines_, "最近收到的命令太多，连拒绝也记不下，先不确认：");
        return;
    }
    std::optional<Command> toRun;
    std::optional<CommandResult> refusal;
    if (!fresh) {
        if (admitted.admission != Admission::repeat)
            refusal = refusalOf(command.id, CommandDispatcher::taskIdOf(command), staleRefusalOf(created, now));
    } else if (admitted.admission == Admission::full) {
        tooMany(refusedLines_, "最近收到的命令太多，命令记录满了，拒绝：");
        refusal = refusalOf(command.id, CommandDispatcher::taskIdOf(command), ledgerFullRefusal);
    } else if (admitted.admission == Admission::fresh && quitting_) {
        refusal = refusalOf(command.id, CommandDispatcher::taskIdOf(command), quittingRefusal);
    } else if (admitted.admission == Admission::fresh && room) {
        ++held_;
        toRun = std::move(command);
    } else if (admitted.admission != Admission::repeat) {
        tooMany(refusedLines_, "同时在处理的命令太多，拒绝：");
        refusal = refusalOf(command.id, CommandDispatcher::taskIdOf(command), busyRefusal);
    }
    ++inIntake_;
    spawnTask(strand_, "relay.accept",
              acceptTask(shared_from_this(), std::move(link), std::move(toRun), std::move(refusal), std::move(ackId),
                         std::move(admitted.write)));
}

asio::awaitable<void> RelayCommandIntake::acceptTask(std::shared_ptr<RelayCommandIntake> self,
                                                     std::shared_ptr<RelayCommandLink> link, std::optional<Command> command,
                                                     std::optional<CommandResult> refusal, std::string id,
                                                     std::shared_ptr<RelayCommandLedger::Write> write) {
    std::optional<std::string> unrecorded;
    if (write) {
        try {
            co_await self->ledger_->save(write);
            self->ledgerFailing_ = false;
        } catch (const std::system_error& error) {
            unrecorded = diskFull(error) ? std::string(diskFullRefusal) : unrecordedRefusal + std::string(error.what());
            if (!std::exchange(self->ledgerFailing_, true))
                log().error("记不下收到的命令，不执行它们：", logPublic(std::string(error.what())));
        } catch (const std::exception& error) {
            unrecorded = unrecordedRefusal + std::string(error.what());
            if (!std::exchange(self->ledgerFailing_, true))
                log().error("记不下收到的命令，不执行它们：", logPublic(std::string(error.what())));
        }
        // Not on disk: nothing is said until it is, so that a kill meanwhile leaves the command
        // to the next start, unanswered, rather than answered "not run" and then run.
        if (!write->recorded) co_await self->untilRecorded(command ? command->id : refusal->commandId);
    }
    if (command && (unrecorded || self->quitting_)) {
        refusal = self->refusalOf(command->id, CommandDispatcher::taskIdOf(*command),
                                  unrecorded ? *unrecorded : std::string(quittingRefusal));
        command.reset();
        --self->held_;
    }
    if (command) {
        self->waiting_.push_back(std::move(*command));
        self->startWaitingCommands();
    }
    co_await link->acknowledge(std::move(id));
    if (refusal) {
        if (write) co_await self->keepBeforeAnswering(*refusal);
        co_await link->answer(std::move(*refusal));
    }
    self->intakeFinished();
}

asio::awaitable<void> RelayCommandIntake::ackTask(std::weak_ptr<RelayCommandLink> weak, std::string id) {
    auto link = weak.lock();
    if (!link) co_return;
    co_await link->acknowledge(std::move(id));
}

asio::awaitable<void> RelayCommandIntake::commandTask(std::shared_ptr<RelayCommandIntake> self,
                                                      std::shared_ptr<RelayCommandLink> link, Command command) {
    // The link held strongly: a result finds its way out (to a successor) even when its session
    // was stopped meanwhile.
    CommandResult result;
    // A read's id waits for no disk, nor does its answer: a kill leaves it "interrupted", and
    // reading again changes nothing.
    const bool reads = command.onlyReads();
    if (auto handler = self->handler_.lock()) {
        result = co_await handler->handleCommand(std::move(command));
    } else {
        result = CommandResult{command.id, false, std::string(quittingRefusal), std::nullopt, {}};
    }
    if (!reads) co_await self->keepBeforeAnswering(result);
    co_await link->answerFromTask(std::move(result));
    // Its room goes to the next command only once its answer is out.
    asio::post(self->strand_, [self] { self->commandFinished(); });
}

asio::awaitable<void> RelayCommandIntake::untilRecorded(std::string id) {
    while (!ledger_->recorded(id)) {
        if (!retrying_) {
            retrying_ = true;
            spawnTask(strand_, "relay.ledger-retry", retryTask(shared_from_this()));
        }
        auto woken = OneShotContinuation<void>::create();
        recordWaiters_.push_back(woken);
        co_await woken->value();
    }
}

asio::awaitable<void> RelayCommandIntake::retryTask(std::shared_ptr<RelayCommandIntake> self) {
    for (bool saved = false; !saved;) {
        co_await self->clock().sleepFor(retryInterval);
        try {
            co_await self->ledger_->save();
            saved = true;
            if (std::exchange(self->ledgerFailing_, false)) log().notice("命令记录又写得进了");
        } catch (const std::exception& error) {
            if (!std::exchange(self->ledgerFailing_, true))
                log().error("记不下收到的命令，先不回复它们：", logPublic(std::string(error.what())));
        }
        // Before the waiters look again: one still not on record starts the next round.
        if (saved) self->retrying_ = false;
        for (auto& waiter : std::exchange(self->recordWaiters_, {})) waiter->resumeReturning();
    }
}

void RelayCommandIntake::startWaitingCommands() {
    auto link = link_.lock();
    if (!link) return;
    while (!quitting_ && running_ < limits_.maxCommandsRunning && !waiting_.empty()) {
        ++running_;
        Command next = std::move(waiting_.front());
        waiting_.pop_front();
        spawnTask(strand_, "relay.command", commandTask(shared_from_this(), link, std::move(next)));
    }
}

void RelayCommandIntake::commandFinished() {
    --running_;
    --held_;
    startWaitingCommands();
}

void RelayCommandIntake::intakeFinished() {
    --inIntake_;
    if (room_ && inIntake_ < limits_.maxCommandsInIntake) std::exchange(room_, nullptr)->resumeReturning();
    if (empty_ && inIntake_ == 0) std::exchange(empty_, nullptr)->resumeReturning();
}

asio::awaitable<void> RelayCommandIntake::roomToRead() {
    auto room = room_ = OneShotContinuation<void>::create();
    co_await room->value();
}

void RelayCommandIntake::wakeReader() {
    if (room_) std::exchange(room_, nullptr)->resumeReturning();
}

asio::awaitable<void> RelayCommandIntake::drained() {
    while (inIntake_ > 0) {
        auto empty = empty_ = OneShotContinuation<void>::create();
        co_await empty->value();
    }
}

// ---- the end ---------------------------------------------------------------------------------

asio::awaitable<void> RelayCommandIntake::refuseUnstarted() {
    auto link = link_.lock();
    if (!link) co_return;
    auto waiting = std::exchange(waiting_, {});
    // All under way at once, each waiting for its own writes: one after the other, every answer
    // waited for a round trip to the network thread and back, and on a loaded machine a few
    // hundred of them took longer than the whole stop may.
    struct Pending {
        std::size_t left = 1;
        std::shared_ptr<OneShotContinuation<void>> done = OneShotContinuation<void>::create();
        void finished() {
            if (--left == 0) done->resumeReturning();
        }
    };
    auto pending = std::make_shared<Pending>();
    // Kept before it goes, as a run's answer is: a kill before the answers are saved at the end
    // would have the next start call it interrupted after the phone was told it did not run.
    auto refuse = [](std::shared_ptr<RelayCommandIntake> self, std::shared_ptr<RelayCommandLink> to,
                     std::shared_ptr<Pending> count, CommandResult refusal, bool reads) -> asio::awaitable<void> {
        if (!reads) co_await self->keepBeforeAnswering(refusal);
        co_await to->answer(std::move(refusal));
        count->finished();
    };
    for (const auto& command : waiting) {
        --held_;
        ++pending->left;
        spawnTask(strand_, "relay.refuse",
                  refuse(shared_from_this(), link, pending,
                         refusalOf(command.id, CommandDispatcher::taskIdOf(command), quittingRefusal), command.onlyReads()));
    }
    // Those whose id is still being put on record are refused by their intake once it is.
    pending->finished();
    co_await pending->done->value();
}

asio::awaitable<void> RelayCommandIntake::saveAtEnd() {
    try {
        co_await ledger_->save();
    } catch (const std::exception& error) {
        log().error("退出前没能写下命令记录：", logPublic(std::string(error.what())));
    }
    co_await saveAnswers();
}

// ---- answers read by the relay ---------------------------------------------------------------

void RelayCommandIntake::handed(const CommandResult& result) {
    handed_.push_back(result.commandId);
    answers_->keep(result);
    answersChanged();
}

void RelayCommandIntake::handedConfirmed(std::size_t count) {
    count = std::min(count, handed_.size());
    for (std::size_t i = 0; i < count; ++i) {
        ledger_->answered(handed_[i]);
        answers_->forget(handed_[i]);
    }
    handed_.erase(handed_.begin(), handed_.begin() + static_cast<std::ptrdiff_t>(count));
    if (count > 0) answersChanged();
}

void RelayCommandIntake::confirmed(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        ledger_->answered(id);
        answers_->forget(id);
    }
    if (!ids.empty()) answersChanged();
}

void RelayCommandIntake::connectionReleased() {
    handed_.clear();
    wakeReader();
}

std::vector<CommandResult> RelayCommandIntake::answersAgain() {
    const auto ids = ledger_->unanswered({clock().now(), clock().steadyNow()});
    std::set<std::string> open(ids.begin(), ids.end());
    // Those on their way on the current connection are not given twice on it.
    const std::set<std::string> onTheirWay(handed_.begin(), handed_.end());
    std::vector<CommandResult> out;
    bool dropped = false;
    for (auto& kept : answers_->kept()) {
        const std::string id = kept.result.commandId;
        // Kept by an earlier run and since known to be read (or no longer on record): done.
        if (kept.earlier && !open.count(id)) {
            answers_->forget(id);
            dropped = true;
            continue;
        }
        open.erase(id);
        // Kept before it went: its own task hands it to this connection, or holds it for one.
        if (!kept.earlier && !kept.sent) continue;
        if (!onTheirWay.count(id)) out.push_back(std::move(kept.result));
    }
    if (dropped) answersChanged();
    if (!out.empty())
        log().info("有 ", logPublic(static_cast<std::int64_t>(out.size())), " 条回复不知道 relay 读到没有，原样再发一次");
    if (open.empty()) return out;
    log().info("上次退出前有 ", logPublic(static_cast<std::int64_t>(open.size())), " 条命令没有回复，告诉手机它们被打断了");
    for (const auto& id : ids)
        if (open.count(id)) out.push_back(refusalOf(id, std::nullopt, interruptedAnswer));
    return out;
}

void RelayCommandIntake::answersChanged() {
    if (!answers_->hasFile() || std::exchange(answersSaveDue_, true)) return;
    spawnTask(strand_, "relay.answers-save", answersSaveTask(shared_from_this()));
}

asio::awaitable<void> RelayCommandIntake::answersSaveTask(std::shared_ptr<RelayCommandIntake> self) {
    co_await self->clock().sleepFor(answersSaveDelay);
    self->answersSaveDue_ = false;
    co_await self->saveAnswers();
}

asio::awaitable<void> RelayCommandIntake::keepBeforeAnswering(const CommandResult& result) {
    // On failure it goes all the same; a kill before the relay is known to have read it leaves "interrupted".
    co_await writingAnswers(answers_->keepBeforeSending(result));
}

asio::awaitable<void> RelayCommandIntake::saveAnswers() {
    // On failure they are still in memory and go again on the next connection; only a restart loses them.
    co_await writingAnswers(answers_->save());
}

asio::awaitable<void> RelayCommandIntake::writingAnswers(asio::awaitable<void> write) {
    try {
        co_await std::move(write);
        if (std::exchange(answersFailing_, false)) log().notice("没确认 relay 读到的回复又写得进了");
    } catch (const std::exception& error) {
        if (!std::exchange(answersFailing_, true))
            log().error("记不下没确认 relay 读到的回复：", logPublic(std::string(error.what())));
    }
}

}  // namespace wendro
