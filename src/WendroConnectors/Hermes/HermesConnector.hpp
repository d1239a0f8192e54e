#pragma once

// The connector of Hermes. Every phone prompt is one `hermes chat --query-file - --format
// stream-json` run in the project folder with the prompt on its standard input (a Hermes without
// --query-file is refused; a follow-up adds --resume); the start answers once
// Hermes has said its session id, and the task "hermes:<session id>" is running until the
// process ends, then completed, failed or interrupted with the final answer. Sessions run at the
// computer reach the store through Hermes' state database; this connector only refuses to
// disturb them. Hermes' one-shot mode has no approval channel and takes no model choice.
//
// The connector is an actor on its own strand. Process output and exits arrive on other threads
// and reach it only through the one-shot box of the session id and tasks that hold it weakly.

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentContract/CommandLineTurnConnector.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/AgentEnvironment/DirectoryProbe.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/Platform/AgentRunProcess.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectors/Hermes/HermesPaths.hpp"
#include "WendroConnectors/Hermes/HermesStreamReader.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

class ConnectorStore;

using HermesLaunchRequest = AgentRunRequest;
using HermesRunningProcess = AgentRunHandle;
using HermesProcessLauncher = AgentRunLauncher;
using HermesSubprocessLauncher = AgentRunSubprocessLauncher;

class HermesConnector final : public CommandLineTurnConnector, public std::enable_shared_from_this<HermesConnector> {
public:
    static constexpr std::chrono::seconds sessionIDTimeout{20};
    static constexpr std::size_t maxSessions = 200;
    static constexpr std::string_view placeholderTitle = "Hermes 会话";
    // A Hermes without --query-file could take the prompt only on its command line, which every
    // user of the computer can read.
    static constexpr std::string_view olderHermesRefusal =
        "这个 Hermes 太旧：它的 chat 没有 --query-file，提示词只能写在本机所有用户都看得到的命令行上，所以没有启动它。"
        "请把 Hermes 升级到 hermes chat --help 里列出 --query-file 的版本（hermes update）";

    struct Session {
        std::string sessionID;
        std::string projectPath;
        std::string title;
        TaskStatus status = TaskStatus::running;
        TaskOrigin origin = TaskOrigin::watch;
        std::optional<std::string> lastMessage;
        std::string startedAt;
        std::string updatedAt;
        bool operator==(const Session&) const = default;
    };

    struct Dependencies {
        std::shared_ptr<ConnectorStore> store;
        std::function<HermesPaths()> paths = [] { return HermesPaths(); };
        // Looked up at every launch.
        std::function<std::optional<std::string>()> binary = [] { return HermesPaths::locateExecutable(); };
        std::shared_ptr<HermesProcessLauncher> launcher;
        std::optional<DirectoryProbe> directoryProbe;  // required
        Clock* clock = nullptr;                        // required
        std::function<std::optional<AgentToolsConfiguration>()> tools;
        std::shared_ptr<TaskContextRegistry> registry;
        std::function<asio::awaitable<void>()> onRunFinished;
        std::shared_ptr<BlockingPool> pool;  // state-database lookups
        std::string homeDirectory;           // the folder of a session Hermes recorded without one
        // The environment hermes starts from; default the daemon's own.
        std::optional<AgentBinary::Environment> environment;
    };

    static std::shared_ptr<HermesConnector> create(const asio::any_io_executor& executor, Dependencies dependencies);

    // Terminates every run in progress; each end is then handled as usual. Returns once their
    // processes have been reaped, their output read to the end and their ends recorded. A start
    // in progress is awaited, and its run terminated as soon as it has begun.
    asio::awaitable<void> terminateRuns();

    asio::awaitable<std::map<std::string, Session>> sessionsSnapshot();
    asio::awaitable<std::size_t> runCount();

    static constexpr std::chrono::seconds helpTimeout{5};

    static std::string makeTitle(std::string_view prompt, std::string_view projectPath);
    // "chat", "--query-file", "-", "--format", "stream-json", "--in", the folder[, "--resume", id]:
    // the prompt goes on hermes' standard input, never on the command line that `ps` shows every
    // user of the computer.
    static std::vector<std::string> arguments(const std::string& folder, const std::optional<std::string>& resume);
    // Whether the hermes at `executable` takes `chat --query-file`, from its `chat --help` run
    // in `environment`; none when no help could be read. Blocks.
    static std::optional<bool> probeQueryFile(const std::string& executable, const AgentBinary::Environment& environment);
    static AgentBinary::Environment environment(const std::optional<AgentToolsInjection>& injection);
    static TaskRecord taskRecord(const Session& session);

private:
    HermesConnector(const asio::any_io_executor& executor, Dependencies dependencies);

    struct Run {
        std::string runID;
        std::shared_ptr<HermesRunningProcess> process;
    };
    struct Launched {
        std::string sessionID;
        std::shared_ptr<HermesRunningProcess> process;
    };

    asio::awaitable<ConnectorOutcome> startSession(std::string projectPath, std::string prompt) override;
    asio::awaitable<ConnectorOutcome> continueSession(std::string sessionID, std::string prompt) override;
    bool runsSession(const std::string& sessionID) const override { return runs_.count(sessionID) > 0; }
    bool interruptRun(const std::string& sessionID) override;
    std::optional<TaskRecord> markInterrupted(const std::string& sessionID, const std::string& now) override;
    std::weak_ptr<CommandLineTurnConnector> weakTurns() override { return weak_from_this(); }
    asio::awaitable<void> terminateRunsHere();
    asio::awaitable<Launched> launch(std::optional<std::string> resume, std::string prompt, std::string folder,
                                     std::string runID, std::optional<AgentToolsInjection> injection);
    // The probe's answer for the executable: a Hermes that takes --query-file is asked once, an
    // older one again at each launch (it may have been upgraded in place since); true while the
    // answer is unknown, so that the prompt stays off the command line.
    asio::awaitable<bool> readsQueryFile(std::string executable, AgentBinary::Environment environment);
    asio::awaitable<bool> registerSession(Session session, std::string runID, std::shared_ptr<HermesRunningProcess> process,
                                          std::optional<AgentToolsInjection> injection);
    asio::awaitable<void> runFinished(std::string runID, HermesStreamReader::Result result, bool fromExit);
    asio::awaitable<void> upsert(const Session& session);
    void pruneSessions();

    static asio::awaitable<void> exitArrived(std::weak_ptr<HermesConnector> weak, std::string runID,
                                             HermesStreamReader::Result result);

    Dependencies d_;

    // State, touched only on the strand.
    std::map<std::string, Session> sessions_;
    std::map<std::string, Run> runs_;                                  // by session id
    std::map<std::string, HermesStreamReader::Result> earlyFinishes_;  // by run id
    std::set<std::string> registering_;
    std::set<std::string> readsQueryFile_;  // the executables' resolved paths
    std::set<std::string> olderWarned_;
};

}  // namespace wendro
