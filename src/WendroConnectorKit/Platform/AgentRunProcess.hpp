#pragma once

// One run of an agent's one-shot command line (pi, hermes): the child, leader of its own process
// group, with its output on a pipe, its error output on another (of which the end is kept, for
// the reason of a failed run), and standard input on the null device or, for a run given input,
// on a private in-memory file that holds it; the two signals a connector sends it; and its exit,
// reported once, after all output.

#include "WendroConnectorKit/Platform/ErrorOutputTail.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

class Clock;

class FileHandle;

struct AgentRunRequest {
    std::string executable;
    std::vector<std::string> arguments;  // without the program name
    std::string workingDirectory;
    std::map<std::string, std::string> environment;  // the child's whole environment
    // Read from standard input: what other users must not see on the command line (a prompt).
    std::optional<std::string> input{};
    bool operator==(const AgentRunRequest&) const = default;
};

// How a run ended: its exit status (a signal's number when one ended it), whether a signal ended
// it, and, when its error output held text, the reason made of its last lines (ErrorOutputTail).
struct AgentRunEnd {
    std::int32_t status = 0;
    std::optional<std::string> errorOutput{};
    bool signalled = false;
    bool operator==(const AgentRunEnd&) const = default;
    ProcessExit exit() const { return ProcessExit{!signalled, status}; }
};

class AgentRunHandle {
public:
    virtual ~AgentRunHandle() = default;
    // SIGINT / SIGTERM to the run's process group while it runs; nothing once it has ended.
    virtual void interrupt() = 0;
    virtual void terminate() = 0;
};

class AgentRunLauncher {
public:
    using Output = std::function<void(std::string_view chunk)>;
    using Exit = std::function<void(AgentRunEnd end)>;
    virtual ~AgentRunLauncher() = default;
    // `output` gets the chunks as read, on a reader thread; `exit` runs once, after the last
    // chunk of both outputs (or 2 seconds after the child ended when a descendant holds a pipe). Throws when
    // the process cannot be started.
    virtual std::shared_ptr<AgentRunHandle> launch(const AgentRunRequest& request, Output output, Exit exit) = 0;
};

// Starts real children; their exits are noticed on `executor`, and the grace after a
// termination runs on `clock`.
class AgentRunSubprocessLauncher final : public AgentRunLauncher {
public:
    AgentRunSubprocessLauncher(boost::asio::any_io_executor executor, Clock& clock)
        : executor_(std::move(executor)), clock_(&clock) {}
    std::shared_ptr<AgentRunHandle> launch(const AgentRunRequest& request, Output output, Exit exit) override;

private:
    boost::asio::any_io_executor executor_;
    Clock* clock_;
};

class AgentRunSubprocess final : public AgentRunHandle, public std::enable_shared_from_this<AgentRunSubprocess> {
public:
    static constexpr std::chrono::seconds endOfOutputGrace{2};
    // How long a terminated run may take before its process group is killed.
    static constexpr std::chrono::seconds terminationGrace{5};

    // Throws SpawnError. The grace after terminate() runs on `clock`.
    static std::shared_ptr<AgentRunSubprocess> start(const boost::asio::any_io_executor& executor,
                                                     const AgentRunRequest& request, AgentRunLauncher::Output output,
                                                     AgentRunLauncher::Exit exit, Clock& clock);
    ~AgentRunSubprocess() override;

    void interrupt() override;
    // SIGTERM to the group, and SIGKILL when it still runs a grace later.
    void terminate() override;
    pid_t pid() const { return pid_; }

private:
    AgentRunSubprocess() = default;
    void exited();
    void outputEnded();
    void errorOutputEnded();
    void reportExitIfDone();
    void signalGroup(int signal);
    void startGrace();

    std::mutex lock_;
    ChildProcess child_;
    pid_t pid_ = -1;
    std::shared_ptr<FileHandle> output_;
    std::shared_ptr<FileHandle> errorOutput_;
    std::shared_ptr<ErrorOutputTail> errorTail_ = std::make_shared<ErrorOutputTail>();
    std::optional<std::int32_t> exitStatus_;  // a signal's number when one ended it
    bool signalled_ = false;
    bool reachedEOF_ = false;
    bool errorReachedEOF_ = false;
    bool reported_ = false;
    AgentRunLauncher::Exit onExit_;
    boost::asio::any_io_executor executor_;
    Clock* clock_ = nullptr;
    // Set and emitted on the executor: cancels the grace once the child has ended. The grace
    // keeps it too, as it may end after this.
    std::shared_ptr<boost::asio::cancellation_signal> grace_;
};

}  // namespace wendro
