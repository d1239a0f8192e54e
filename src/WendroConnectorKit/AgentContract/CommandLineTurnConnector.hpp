#pragma once

// What a connector shares that runs one agent process per phone turn (Hermes, Pi): the contract's
// four operations on its strand, a follow-up refused while its session runs or starts, the
// interrupt of its own run, and the end of a run published with the hand-off of live ownership.
// The agent's connector says how to start and continue a session and what a run of it is.
//
// An actor on its own strand: the hooks below run there.

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/JobGroup.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace wendro {

class ConnectorStore;

class CommandLineTurnConnector : public TaskConnector, public Actor {
public:
    static constexpr std::chrono::seconds releaseAgain{1};

    // The agent's words for the refusals.
    struct Texts {
        std::string_view noApprovals;
        std::string_view sessionBusy;
        std::string_view startedAtComputer;
    };

    ConnectorKind kind() const final { return kind_; }
    bool ownsAgentProcess() const final { return true; }
    asio::awaitable<ConnectorOutcome> startTask(std::string projectPath, std::string prompt, ImageFiles images) final;
    asio::awaitable<ConnectorOutcome> followUp(std::string taskId, std::string prompt, ImageFiles images) final;
    asio::awaitable<ConnectorOutcome> answerApproval(std::string taskId, std::string requestId,
                                                     ApprovalDecision decision) final;
    asio::awaitable<ConnectorOutcome> interrupt(std::string taskId) final;

protected:
    CommandLineTurnConnector(const asio::any_io_executor& executor, ConnectorKind kind, Texts texts,
                             std::shared_ptr<ConnectorStore> store, Clock* clock);

    // A new session's first run; the start is held in `jobs_` meanwhile.
    virtual asio::awaitable<ConnectorOutcome> startSession(std::string projectPath, std::string prompt) = 0;
    // A follow-up's run; the session is marked launching meanwhile.
    virtual asio::awaitable<ConnectorOutcome> continueSession(std::string sessionID, std::string prompt) = 0;
    // Whether a run of this connector has the session.
    virtual bool runsSession(const std::string& sessionID) const = 0;
    // Interrupts this connector's run of the session; false when it has none.
    virtual bool interruptRun(const std::string& sessionID) = 0;
    // The session's record once marked interrupted at `now`, to publish; none when none is known.
    virtual std::optional<TaskRecord> markInterrupted(const std::string& sessionID, const std::string& now) = 0;
    // markInterrupted over the connector's own entries by session id (each with a status and an
    // update time), made records by `record`.
    template <class Entries, class Record>
    static std::optional<TaskRecord> markInterruptedIn(Entries& entries, const std::string& sessionID, const std::string& now,
                                                       Record record) {
        auto found = entries.find(sessionID);
        if (found == entries.end()) return std::nullopt;
        found->second.status = TaskStatus::interrupted;
        found->second.updatedAt = now;
        return record(found->second);
    }
    // While true the second release after a run's end keeps the session's live ownership.
    virtual bool keepsOwnership(const std::string& sessionID) const {
        return runsSession(sessionID) || launching_.count(sessionID) > 0;
    }
    virtual std::weak_ptr<CommandLineTurnConnector> weakTurns() = 0;

    // The status and last message a run's end gives a record: an interrupted record stays so, and
    // takes only the run's last answer (the failure a stop makes of the process is no news).
    // A failed run's last message is its last answer, else the error it reported, else the end
    // of its error output (an agent that failed before it wrote anything says why only there).
    struct RunEnd {
        bool failed = false;
        bool aborted = false;
        const std::optional<std::string>* lastText = nullptr;
        const std::optional<std::string>* errorMessage = nullptr;
        const std::optional<std::string>* errorOutput = nullptr;
    };
    static void applyRunEnd(TaskStatus& status, std::optional<std::string>& lastMessage, const RunEnd& end);
    // After a run's end: lets go of the task's live ownership, and again a second later unless
    // keepsOwnership then.
    asio::awaitable<void> handOffAfterRun(std::string sessionID, std::string taskId);

    std::string nowText() const;

    const std::shared_ptr<ConnectorStore> store_;
    Clock* const clock_;
    std::set<std::string> launching_;  // sessions whose follow-up is starting
    // The starts in progress, each run from its launch to its reported exit, the jobs that record
    // the ends and the release timers: the connector's stop returns once all of it is gone.
    std::shared_ptr<JobGroup> jobs_ = std::make_shared<JobGroup>();

private:
    asio::awaitable<ConnectorOutcome> startHere(std::string projectPath, std::string prompt, ImageFiles images);
    asio::awaitable<ConnectorOutcome> followUpHere(std::string taskId, std::string prompt, ImageFiles images);
    asio::awaitable<ConnectorOutcome> interruptHere(std::string taskId);
    asio::awaitable<void> releaseOwnershipIfIdle(std::string sessionID, std::string taskId);

    const ConnectorKind kind_;
    const Texts texts_;
};

}  // namespace wendro
