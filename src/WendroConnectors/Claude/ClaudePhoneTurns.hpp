#pragma once

// The phone's turns of the Claude connector: the claude processes it runs, those not yet named,
// the follow-ups waiting for the running turn, the resumes under way and the session ids it no
// longer tracks. Touched only on the connector's strand.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace wendro {

class ClaudeProcess;

// A follow-up waiting for the running turn.
struct ClaudeQueuedTurn {
    std::string prompt;
    std::string input;  // the user-message line for claude's standard input
    bool hasImages = false;
    std::optional<std::string> model;
    std::optional<std::string> effort;
};

class ClaudePhoneTurns {
public:
    ClaudePhoneTurns();
    ~ClaudePhoneTurns();

    // A resume is under way or a process of ours runs the session.
    bool isOwnTurn(const std::string& sessionID) const {
        return launching_.contains(sessionID) || ownProcesses_.contains(sessionID);
    }
    bool isLaunching(const std::string& sessionID) const { return launching_.contains(sessionID); }
    void beginLaunch(const std::string& sessionID) { launching_.insert(sessionID); }
    void endLaunch(const std::string& sessionID) { launching_.erase(sessionID); }

    // Replaced by a resume under a new id, or forgotten: its hook events and turn ends are ignored.
    bool isSuperseded(const std::string& sessionID) const { return superseded_.contains(sessionID); }
    void supersede(const std::string& sessionID) { superseded_.insert(sessionID); }

    // Started, but not yet said who they are.
    void addUnnamed(const std::shared_ptr<ClaudeProcess>& process) { unnamed_.insert(process); }
    void removeUnnamed(const std::shared_ptr<ClaudeProcess>& process) { unnamed_.erase(process); }

    void own(const std::string& sessionID, std::shared_ptr<ClaudeProcess> process);
    bool ownsProcess(const std::string& sessionID) const { return ownProcesses_.contains(sessionID); }
    // The running process of the session, none when there is none or it has ended.
    std::shared_ptr<ClaudeProcess> runningProcess(const std::string& sessionID) const;
    // Forgets the session's process when it is still `process`.
    void release(const std::string& sessionID, const std::shared_ptr<ClaudeProcess>& process);
    // Forgets the session's process once it has ended.
    void releaseEnded(const std::string& sessionID);

    void queue(const std::string& sessionID, ClaudeQueuedTurn turn) { queued_[sessionID].push_back(std::move(turn)); }
    // The oldest follow-up of the session, taken out.
    std::optional<ClaudeQueuedTurn> nextQueued(const std::string& sessionID);
    // The follow-ups left of `from` go after those of `to`.
    void moveQueued(const std::string& from, const std::string& to);
    void dropQueued(const std::string& sessionID) { queued_.erase(sessionID); }

    // At the connector's end: queued turns dropped, every process told to end and forgotten, and
    // the ids no longer tracked forgotten.
    void endAll();

private:
    std::map<std::string, std::shared_ptr<ClaudeProcess>> ownProcesses_;
    std::set<std::shared_ptr<ClaudeProcess>> unnamed_;
    std::map<std::string, std::deque<ClaudeQueuedTurn>> queued_;
    std::set<std::string> launching_;
    std::set<std::string> superseded_;
};

}  // namespace wendro
