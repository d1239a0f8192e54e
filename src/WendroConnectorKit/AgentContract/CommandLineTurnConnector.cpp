#include "WendroConnectorKit/AgentContract/CommandLineTurnConnector.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorStore.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"

#include <stdexcept>
#include <utility>

namespace wendro {

namespace {

// Leaves the launching mark of a follow-up on every way out.
struct LaunchingMark {
    std::set<std::string>& marks;
    std::string sessionID;
    ~LaunchingMark() { marks.erase(sessionID); }
};

bool hasText(const std::optional<std::string>* text) { return text && *text && !UnicodeText::trimmed(**text).empty(); }

}  // namespace

CommandLineTurnConnector::CommandLineTurnConnector(const asio::any_io_executor& executor, ConnectorKind kind, Texts texts,
                                                   std::shared_ptr<ConnectorStore> store, Clock* clock)
    : Actor(executor), store_(std::move(store)), clock_(clock), kind_(kind), texts_(texts) {
    if (!clock_) throw std::invalid_argument("the connector's clock is missing");
}

std::string CommandLineTurnConnector::nowText() const { return ProtocolJSON::timestamp(clock_->now()); }

// --- the contract ---

asio::awaitable<ConnectorOutcome> CommandLineTurnConnector::startTask(std::string projectPath, std::string prompt,
                                                                      ImageFiles images) {
    co_return co_await onActor(startHere(std::move(projectPath), std::move(prompt), std::move(images)));
}

asio::awaitable<ConnectorOutcome> CommandLineTurnConnector::followUp(std::string taskId, std::string prompt,
                                                                     ImageFiles images) {
    co_return co_await onActor(followUpHere(std::move(taskId), std::move(prompt), std::move(images)));
}

asio::awaitable<ConnectorOutcome> CommandLineTurnConnector::answerApproval(std::string, std::string, ApprovalDecision) {
    throw ConnectorError(std::string(texts_.noApprovals));
    co_return ConnectorOutcome{};
}

asio::awaitable<ConnectorOutcome> CommandLineTurnConnector::interrupt(std::string taskId) {
    co_return co_await onActor(interruptHere(std::move(taskId)));
}

asio::awaitable<ConnectorOutcome> CommandLineTurnConnector::startHere(std::string projectPath, std::string prompt,
                                                                      ImageFiles images) {
    [[maybe_unused]] JobGroup::Hold starting = jobs_->hold();
    if (!images.empty()) throw ConnectorError(std::string(ConnectorRefusal::noImages));
    co_return co_await startSession(std::move(projectPath), std::move(prompt));
}

asio::awaitable<ConnectorOutcome> CommandLineTurnConnector::followUpHere(std::string taskId, std::string prompt,
                                                                         ImageFiles images) {
    [[maybe_unused]] JobGroup::Hold starting = jobs_->hold();
    if (!images.empty()) throw ConnectorError(std::string(ConnectorRefusal::noImages));
    // The id reaches the agent's command line: only ids that cannot read as an option or a path.
    const std::string sessionID = sessionIdFromTaskId(kind_, taskId);
    if (runsSession(sessionID) || launching_.count(sessionID)) throw ConnectorError(std::string(texts_.sessionBusy));
    launching_.insert(sessionID);
    LaunchingMark mark{launching_, sessionID};
    co_return co_await continueSession(sessionID, std::move(prompt));
}

asio::awaitable<ConnectorOutcome> CommandLineTurnConnector::interruptHere(std::string taskId) {
    const std::string sessionID = sessionIdFromTaskId(kind_, taskId);
    if (!interruptRun(sessionID)) throw ConnectorError(std::string(texts_.startedAtComputer));
    if (std::optional<TaskRecord> record = markInterrupted(sessionID, nowText())) co_await store_->upsert(std::move(*record));
    co_return ConnectorOutcome{taskId, true, true};
}

// --- the end of a run ---

void CommandLineTurnConnector::applyRunEnd(TaskStatus& status, std::optional<std::string>& lastMessage, const RunEnd& end) {
    // A stopped run ends as the stop left it: how the stop ended the process is no failure of it.
    const bool stopped = status == TaskStatus::interrupted;
    if (!stopped) status = end.failed ? TaskStatus::failed : end.aborted ? TaskStatus::interrupted : TaskStatus::completed;
    if (hasText(end.lastText)) lastMessage = SessionFormatting::clipped(**end.lastText, SessionFormatting::mediumTextLimit);
    else if (stopped) return;
    else if (end.failed && hasText(end.errorMessage))
        lastMessage = SessionFormatting::clipped(**end.errorMessage, SessionFormatting::mediumTextLimit);
    else if (end.failed && hasText(end.errorOutput))
        lastMessage = SessionFormatting::clipped(**end.errorOutput, SessionFormatting::mediumTextLimit);
}

asio::awaitable<void> CommandLineTurnConnector::handOffAfterRun(std::string sessionID, std::string taskId) {
    co_await store_->releaseLiveOwnership(taskId, std::nullopt);
    auto again = [sessionID, taskId](CommandLineTurnConnector& self) { return self.releaseOwnershipIfIdle(sessionID, taskId); };
    jobs_->spawn(strand(), callLater(weakTurns(), *clock_, releaseAgain, std::move(again)), JobGroup::stopAtEnd);
}

asio::awaitable<void> CommandLineTurnConnector::releaseOwnershipIfIdle(std::string sessionID, std::string taskId) {
    if (keepsOwnership(sessionID)) co_return;
    co_await store_->releaseLiveOwnership(taskId, std::nullopt);
}

}  // namespace wendro
