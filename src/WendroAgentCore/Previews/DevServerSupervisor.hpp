#pragma once

// Managed dev servers: a command run through the user's login shell in a process group of its
// own, awaited until its port accepts connections, its recent output kept for the messages of a
// failed start, and stopped as a whole group (SIGTERM, then SIGKILL after a grace period).

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroAgentCore/Previews/DevServerLaunching.hpp"
#include "WendroAgentCore/Previews/PreviewTask.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

// The last lines of a command's output, cleaned of terminal escapes.
class DevServerLog {
public:
    static constexpr std::size_t lineLimit = 200;
    static constexpr std::size_t partialLimit = 8192;

    void append(std::string_view bytes);
    // The newest lines that fit in `maxCharacters`, oldest first; the oldest may be cut with "…".
    std::string recent(std::size_t maxCharacters) const;
    // One line as it is kept: escapes removed, the last carriage-return piece, trimmed, at most
    // 500 characters (then "…").
    static std::string sanitize(std::string_view bytes);

private:
    void addLine(std::string_view bytes);
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::string partial_;
};

class DevServerSupervisor final : public DevServerHandle, public std::enable_shared_from_this<DevServerSupervisor> {
public:
    struct Start {
        std::string command;
        std::string cwd;
        std::int64_t port = 0;
        std::optional<std::string> pathPrefix;
        std::string shell;
        double terminationGrace = 5;
    };
    // Spawns the command; fails with PreviewError.
    static std::shared_ptr<DevServerSupervisor> start(const boost::asio::any_io_executor& executor, Start start, Clock& clock);

    std::int32_t processGroup() const override { return processGroup_; }
    boost::asio::awaitable<void> stop() override;

    // The shell's raw wait status once it has exited (the rest of its group then got SIGTERM).
    std::optional<int> reapIfExited();
    const DevServerLog& output() const { return log_; }
    // Reads what the pipe holds now, without waiting for more.
    boost::asio::awaitable<void> drainOutput();

    DevServerSupervisor(const boost::asio::any_io_executor& executor, Clock& clock);
    ~DevServerSupervisor() override;

private:
    static boost::asio::awaitable<void> readOutput(std::shared_ptr<DevServerSupervisor> self);
    static boost::asio::awaitable<void> drainOnStrand(std::shared_ptr<DevServerSupervisor> self);
    static boost::asio::awaitable<void> watchExit(std::weak_ptr<DevServerSupervisor> weak, Clock* clock);
    static boost::asio::awaitable<void> terminate(std::shared_ptr<DevServerSupervisor> self);
    PreviewTask terminationTask();
    bool groupExists();
    bool groupEnded();
    static boost::asio::awaitable<void> pause(Clock& clock);

    boost::asio::any_io_executor executor_;
    Clock& clock_;
    ChildProcess child_;
    std::int32_t processGroup_ = 0;
    double terminationGrace_ = 5;
    DevServerLog log_;
    struct Output;
    std::shared_ptr<Output> output_;
    std::mutex mutex_;  // guards waitStatus_ and groupGone_, and every signal sent to the group
    std::optional<int> waitStatus_;
    std::mutex terminationMutex_;  // guards `termination_`
    std::optional<PreviewTask> termination_;
    bool groupGone_ = false;
};

class DevServerLauncher final : public DevServerLaunching {
public:
    std::optional<std::string> shellPath;
    double startupTimeout = 60;
    double terminationGrace = 5;
    double pollInterval = 0.25;

    DevServerLauncher(const boost::asio::any_io_executor& executor, Clock& clock) : executor_(executor), clock_(&clock) {}

    boost::asio::awaitable<std::shared_ptr<DevServerHandle>> launch(std::string command, std::string cwd, std::int64_t port,
                                                                    std::optional<std::string> pathPrefix) override;

    // The preferred shell, then the user's login shell, then SHELL, then /bin/sh: the first that is
    // an absolute path this process may execute.
    static std::string resolveShell(const std::optional<std::string>& preferred);
    // One TCP connect to 127.0.0.1 (or ::1) on the port within `timeout` seconds; nothing is sent.
    static boost::asio::awaitable<bool> canConnect(std::int64_t port, bool ipv6, double timeout, Clock& clock);
    // "被信号 9 终止", "退出码 1".
    static std::string describeWaitStatus(int status);

private:
    boost::asio::awaitable<void> waitUntilReady(DevServerSupervisor& supervisor, std::int64_t port);
    static boost::asio::awaitable<bool> probe(boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp::endpoint endpoint);

    boost::asio::any_io_executor executor_;
    Clock* clock_;
};

}  // namespace wendro
