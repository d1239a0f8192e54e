#pragma once

// The connector of the Pi coding agent. Pi has no server: every phone prompt is one
// `pi --mode json` process in the project folder (a follow-up hands pi the session's file). The
// start answers once pi has said its session id; the task "pi:<session id>" is running until
// the process ends, then completed, failed or interrupted with the last assistant text. Sessions
// run at the computer reach the store through the Pi session source; this connector only refuses
// to disturb them. Pi has no approvals and takes no model choice from the phone.
//
// The connector is an actor on its own strand. Process output and exits arrive on other threads
// and reach it only through the one-shot box of the session id and tasks that hold it weakly.

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentContract/CommandLineTurnConnector.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/AgentEnvironment/DirectoryProbe.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectors/Pi/PiPaths.hpp"
#include "WendroConnectors/Pi/PiProcess.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wendro {

class ConnectorStore;

class PiConnector final : public CommandLineTurnConnector, public std::enable_shared_from_this<PiConnector> {
public:
    static constexpr std::chrono::seconds sessionIDTimeout{20};
    static constexpr std::string_view placeholderTitle = "Pi 会话";

    struct Dependencies {
        std::shared_ptr<ConnectorStore> store;
        std::function<PiPaths()> paths = [] { return PiPaths(); };
        // Looked up at every launch.
        std::function<std::optional<std::string>()> binary = [] { return PiPaths::locateExecutable(); };
        std::shared_ptr<PiProcessLauncher> launcher;
        Clock* clock = nullptr;  // required
        std::function<std::optional<AgentToolsConfiguration>()> tools;
        std::shared_ptr<TaskContextRegistry> registry;
        std::optional<DirectoryProbe> directoryProbe;  // required
        std::shared_ptr<BlockingPool> pool;            // session-file lookups
        std::function<asio::awaitable<void>()> onRunFinished;
        // The environment pi starts from; default the daemon's own.
        std::optional<AgentBinary::Environment> environment;
    };

    struct Launch {
        std::shared_ptr<PiProcessHandle> handle;
        std::optional<std::string> sessionID;
        bool ready = false;  // the run's record has been published
        std::optional<PiJSONStreamReader::Result> result;
    };

    static std::shared_ptr<PiConnector> create(const asio::any_io_executor& executor, Dependencies dependencies);

    // Marks the runs in progress interrupted and terminates them; returns once their processes
    // have been reaped, their output read to the end and their ends recorded. A start in
    // progress is awaited, and its run terminated as soon as it has begun.
    asio::awaitable<void> stopAll();

    // The last record published per session, for tests and the host.
    asio::awaitable<std::map<std::string, TaskRecord>> recordsSnapshot();
    asio::awaitable<std::size_t> launchCount();

    // The prompt's words, at most 80 characters; else the project name; else "Pi 会话".
    static std::string makeTitle(std::string_view prompt, std::string_view projectPath);

private:
    PiConnector(const asio::any_io_executor& executor, Dependencies dependencies);

    struct Launched {
        std::string launchID;
        std::string sessionID;
    };
    struct SessionFile {
        std::optional<std::string> path;
        std::optional<std::string> cwd;
        std::optional<std::chrono::system_clock::time_point> timestamp;
    };

    asio::awaitable<ConnectorOutcome> startSession(std::string projectPath, std::string prompt) override;
    asio::awaitable<ConnectorOutcome> continueSession(std::string sessionID, std::string prompt) override;
    bool runsSession(const std::string& sessionID) const override { return active_.count(sessionID) > 0; }
    bool interruptRun(const std::string& sessionID) override;
    std::optional<TaskRecord> markInterrupted(const std::string& sessionID, const std::string& now) override;
    // A follow-up still starting does not keep the ownership a finished run lets go of.
    bool keepsOwnership(const std::string& sessionID) const override { return runsSession(sessionID); }
    std::weak_ptr<CommandLineTurnConnector> weakTurns() override { return weak_from_this(); }
    asio::awaitable<void> stopAllHere();
    asio::awaitable<void> checkProject(std::string path);
    asio::awaitable<Launched> launch(std::vector<std::string> arguments, std::string prompt, std::string workingDirectory,
                                     std::optional<AgentToolsInjection> injection);
    asio::awaitable<std::string> awaitSessionID(std::shared_ptr<OneShotContinuation<std::string>> box);
    asio::awaitable<bool> publishRecord(TaskRecord record, std::string launchID);
    asio::awaitable<void> recordResult(std::string launchID, PiJSONStreamReader::Result result);
    asio::awaitable<void> runFinished(std::string launchID, bool releaseOwnership);
    asio::awaitable<void> upsert(TaskRecord record);

    static asio::awaitable<void> resultArrived(std::weak_ptr<PiConnector> weak, std::string launchID,
                                               PiJSONStreamReader::Result result);

    Dependencies d_;

    // State, touched only on the strand.
    std::map<std::string, Launch> launches_;
    std::map<std::string, std::string> active_;  // session id -> launch id
    std::map<std::string, TaskRecord> records_;  // by session id
};

}  // namespace wendro
