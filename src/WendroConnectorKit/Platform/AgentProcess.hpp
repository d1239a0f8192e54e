#pragma once

// An agent's long-lived process with three pipes, as connectors reach it: a launcher starts one
// (or attaches to a running one) and answers a handle to it. The Codex client, the ACP agents
// and the Codex desktop bridge all start theirs through this; each launch names its own process
// in the log.

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

namespace wendro {

namespace asio = boost::asio;

// How a process ended: its exit code or the number of the signal that ended it (-1 when it could
// not be started), and a text about its end when one is known.
struct AgentProcessExit {
    std::int32_t status = 0;
    std::optional<std::string> reason{};
    bool signalled = false;  // `status` is the number of the signal that ended it
    bool operator==(const AgentProcessExit&) const = default;
    // "退出码 N", or "被信号 N 终止".
    std::string wording() const { return exitWording(ProcessExit{!signalled, status}); }
};

// A process that could not be started (launchFailed, possibly with a diagnosis), or input
// written after the process's input was closed (notRunning).
class AgentProcessError : public std::exception, public FailureDiagnosing {
public:
    enum class Reason { launchFailed, notRunning };
    AgentProcessError(Reason reason, std::string message, std::optional<FailureDiagnosis> diagnosis = std::nullopt)
        : reason_(reason), message_(std::move(message)), diagnosis_(std::move(diagnosis)) {}
    Reason reason() const noexcept { return reason_; }
    const std::string& message() const noexcept { return message_; }
    std::optional<FailureDiagnosis> diagnosis() const override { return diagnosis_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Reason reason_;
    std::string message_;
    std::optional<FailureDiagnosis> diagnosis_;
};

// One running process. nextLine() has one reader at a time; the rest may be called from any
// task on the executor the handle was launched on.
class AgentProcessHandle {
public:
    virtual ~AgentProcessHandle() = default;
    // The next block read from the process's output, exactly as one read returned it (several
    // lines or part of one); none once the output has ended. May throw a read error.
    virtual asio::awaitable<std::optional<std::string>> nextLine() = 0;
    // Completes when the bytes were handed to the process's input; writes never interleave.
    // Throws "子进程的 stdin 已经关了" (an AgentProcessError of reason notRunning, or the
    // launcher's own error type) once the input is closed.
    virtual asio::awaitable<void> writeStdin(std::string data) = 0;
    // Asks the process to stop; returns at once.
    virtual void terminate() = 0;
    // Waits for the end of the process; never throws.
    virtual asio::awaitable<AgentProcessExit> waitForExit() = 0;
};

class AgentProcessLauncher {
public:
    virtual ~AgentProcessLauncher() = default;
    // Starts a process whose handle works on `executor`. Throws when it cannot; the error may
    // carry a diagnosis (FailureDiagnosing).
    virtual std::shared_ptr<AgentProcessHandle> launch(const asio::any_io_executor& executor) = 0;
};

// A command line run as a child process, logged under the area of the connector that runs it.
struct AgentSubprocessLauncher : AgentProcessLauncher {
    explicit AgentSubprocessLauncher(const PlatformLogger& log) : areaLogger(&log) {}

    std::string executablePath{};  // used as a path, never searched
    std::vector<std::string> arguments{};
    // The child's whole environment; none: ours.
    std::optional<std::map<std::string, std::string>> environment{};
    std::optional<std::string> currentDirectory{};
    // true: the child writes its error output to ours; false: we keep its last 4096 bytes.
    bool forwardStderr = false;
    // How long a terminated child may take before its process group is killed.
    std::chrono::milliseconds terminationGrace{5000};
    Clock* clock = nullptr;  // required: the grace and the drain run on it
    // What the start's log line calls the process. Empty: the executable's file name.
    std::string label{};
    const PlatformLogger* areaLogger;

    // Throws AgentProcessError of reason launchFailed.
    std::shared_ptr<AgentProcessHandle> launch(const asio::any_io_executor& executor) override;
};

// One running child, leader of its own process group. Its output is read on demand; after the
// child ends, what is still in the pipe is delivered until the end of the output, at most two
// seconds (a grandchild may hold the pipe open). The writes of SIGPIPE-ignoring hosts fail
// instead of ending the process when the child has closed its input.
class AgentSubprocess final : public AgentProcessHandle {
public:
    static constexpr std::size_t stderrTailLimit = 4096;
    static constexpr std::size_t reasonLimit = 200;
    static constexpr std::chrono::seconds drainPeriod{2};

    // Throws AgentProcessError of reason launchFailed: "无法启动 <path>：<error>", with the
    // diagnosis agentNotInstalled when the path is not an executable file; std::invalid_argument
    // without a clock.
    static std::shared_ptr<AgentSubprocess> start(const asio::any_io_executor& executor,
                                                  const AgentSubprocessLauncher& launcher);
    ~AgentSubprocess() override;

    asio::awaitable<std::optional<std::string>> nextLine() override;
    asio::awaitable<void> writeStdin(std::string data) override;
    // Closes the input, sends SIGTERM to the process group and SIGKILL after the grace period.
    void terminate() override;
    asio::awaitable<AgentProcessExit> waitForExit() override;

    pid_t pid() const;

    // The last non-blank line of an error tail, at most 200 characters; none when there is none.
    static std::optional<std::string> exitReason(std::string_view stderrTail);

    struct State;

private:
    explicit AgentSubprocess(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace wendro
