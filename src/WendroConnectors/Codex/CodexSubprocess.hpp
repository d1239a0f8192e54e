#pragma once

// A Codex program run as a child process with three pipes: the launcher of the app-server (and of
// any other command line given to it) and the handle of one running child.

#include "WendroConnectors/Codex/CodexProcessLauncher.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wendro {

struct CodexSubprocessLauncher final : CodexProcessLauncher {
    std::string executablePath{};  // used as a path, never searched
    std::vector<std::string> arguments{};
    // The child's whole environment; none: ours.
    std::optional<std::map<std::string, std::string>> environment{};
    std::optional<std::string> currentDirectory{};
    // true: the child writes its error output to ours; false: we keep its last 4096 bytes.
    bool forwardStderr = false;
    // How long a terminated child may take before its process group is killed.
    std::chrono::milliseconds terminationGrace{5000};
    Clock* clock = &systemClock();
    // What the start's log line calls the process, and under which area: an ACP agent is no
    // Codex app-server. Empty: the executable's file name.
    std::string label{};
    LogArea logArea = LogArea::codexsubprocess;

    std::shared_ptr<CodexProcessHandle> launch(const asio::any_io_executor& executor) override;

    // `codex app-server` with the executable CodexPaths finds; none when there is none. A ".js"
    // launcher runs as the program itself with its folders first on PATH, so node is found.
    static std::optional<CodexSubprocessLauncher> appServer(const FileSystemAccess& fs = FileSystemAccess::standard());
};

// One running child, leader of its own process group. Its output is read on demand; after the
// child ends, what is still in the pipe is delivered until the end of the output, at most two
// seconds (a grandchild may hold the pipe open). The writes of SIGPIPE-ignoring hosts fail
// instead of ending the process when the child has closed its input.
class CodexSubprocess final : public CodexProcessHandle {
public:
    static constexpr std::size_t stderrTailLimit = 4096;
    static constexpr std::size_t reasonLimit = 200;
    static constexpr std::chrono::seconds drainPeriod{2};

    // Throws CodexAppServerError of reason launchFailed: "无法启动 <path>：<error>", with the
    // diagnosis agentNotInstalled when the path is not an executable file.
    static std::shared_ptr<CodexSubprocess> start(const asio::any_io_executor& executor,
                                                  const CodexSubprocessLauncher& launcher);
    ~CodexSubprocess() override;

    asio::awaitable<std::optional<std::string>> nextLine() override;
    asio::awaitable<void> writeStdin(std::string data) override;
    // Closes the input, sends SIGTERM to the process group and SIGKILL after the grace period.
    void terminate() override;
    asio::awaitable<CodexProcessExit> waitForExit() override;

    pid_t pid() const;

    // The last non-blank line of an error tail, at most 200 characters; none when there is none.
    static std::optional<std::string> exitReason(std::string_view stderrTail);

    struct State;

private:
    explicit CodexSubprocess(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace wendro
