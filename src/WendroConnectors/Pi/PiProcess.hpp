#pragma once

// The process side of one `pi --mode json` run: its command line, the child with its output on a
// pipe, the two signals the connector sends it, the exit reported once after all output, and the
// reader that turns pi's JSON-lines events into a session id and a result.

#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include <boost/asio/any_io_executor.hpp>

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

class FileHandle;

struct PiLaunchRequest {
    std::string executable;
    std::vector<std::string> arguments;  // without the program name
    std::string workingDirectory;
    std::map<std::string, std::string> environment;  // the child's whole environment
    bool operator==(const PiLaunchRequest&) const = default;
};

class PiProcessHandle {
public:
    virtual ~PiProcessHandle() = default;
    // SIGINT / SIGTERM to the run's process group while it runs; nothing once it has ended.
    virtual void interrupt() = 0;
    virtual void terminate() = 0;
};

class PiProcessLauncher {
public:
    using Output = std::function<void(std::string_view chunk)>;
    using Exit = std::function<void(std::int32_t status)>;
    virtual ~PiProcessLauncher() = default;
    // `output` gets the chunks as read, on a reader thread; `exit` runs once, after the last
    // chunk. Throws when the process cannot be started.
    virtual std::shared_ptr<PiProcessHandle> launch(const PiLaunchRequest& request, Output output, Exit exit) = 0;
};

// Starts real children; their exits are noticed on `executor`.
class PiSubprocessLauncher final : public PiProcessLauncher {
public:
    explicit PiSubprocessLauncher(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    std::shared_ptr<PiProcessHandle> launch(const PiLaunchRequest& request, Output output, Exit exit) override;

private:
    boost::asio::any_io_executor executor_;
};

// One child, leader of its own process group, standard input and error on the null device.
class PiSubprocess final : public PiProcessHandle, public std::enable_shared_from_this<PiSubprocess> {
public:
    // A descendant that keeps the pipe open delays the exit report at most this long.
    static constexpr std::chrono::seconds endOfOutputGrace{2};

    // Throws SpawnError.
    static std::shared_ptr<PiSubprocess> start(const boost::asio::any_io_executor& executor,
                                               const PiLaunchRequest& request, PiProcessLauncher::Output output,
                                               PiProcessLauncher::Exit exit);
    ~PiSubprocess() override;

    void interrupt() override;
    void terminate() override;
    pid_t pid() const { return pid_; }

private:
    PiSubprocess() = default;
    void exited();
    void outputEnded();
    void reportExitIfDone();
    void signalGroup(int signal);

    std::mutex lock_;
    ChildProcess child_;
    pid_t pid_ = -1;
    std::shared_ptr<FileHandle> output_;
    std::optional<std::int32_t> exitStatus_;
    bool reachedEOF_ = false;
    bool reported_ = false;
    PiProcessLauncher::Exit onExit_;
    boost::asio::any_io_executor executor_;
};

// pi's events, one JSON object a line (split at LF only: U+2028 is valid inside a JSON string).
class PiJSONStreamReader {
public:
    struct Result {
        std::optional<std::string> sessionID;
        std::optional<std::string> lastText;
        bool failed = false;
        bool aborted = false;
        std::optional<std::string> errorMessage;
        bool operator==(const Result&) const = default;
    };

    // An unfinished line longer than this is dropped.
    static constexpr std::size_t maxLineBytes = 4'194'304;

    // Set both before the process starts; they are called outside the lock, on the caller's thread.
    void setCallbacks(std::function<void(const std::string&)> sessionID, std::function<void(const Result&)> finished);

    void feed(std::string_view chunk);
    void parseLine(std::string_view line);
    // Ends the run once; with an exit status, a last line without LF is parsed first.
    void finish(std::optional<std::int32_t> exitStatus);

private:
    std::mutex lock_;
    std::string buffer_;
    std::optional<std::string> sessionID_;
    std::optional<std::string> lastText_;
    std::optional<std::string> lastStopReason_;
    std::optional<std::string> errorMessage_;
    bool finished_ = false;
    std::function<void(const std::string&)> sessionIDCallback_;
    std::function<void(const Result&)> finishedCallback_;
};

// "--mode json", then "--session <file>" for a follow-up, the tool instructions when tools are
// available, and the prompt last; a prompt starting with "-" or "@" gets a space in front, so pi
// reads it as the prompt, never as an option or a file reference.
std::vector<std::string> piArguments(std::string_view prompt, const std::optional<std::string>& sessionFile,
                                     const std::optional<AgentToolsInjection>& injection);

}  // namespace wendro
