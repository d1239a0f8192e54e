#pragma once

// One running `claude` of a phone turn: the child (leader of its own process group), the private
// MCP configuration file it reads (removed once it has ended), and the news of its end.

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectors/Claude/ClaudeToolsInjection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace wendro {

class ClaudeProcess : public std::enable_shared_from_this<ClaudeProcess> {
public:
    // How long a terminated claude may take before its process group is killed.
    static constexpr std::chrono::seconds terminationGrace{5};

    // `onExit` runs on `executor` once the child has ended and been reaped. Everything else must
    // be called on that executor too. The object keeps itself alive until then. The grace after
    // terminate() runs on `clock`.
    static std::shared_ptr<ClaudeProcess> watch(const boost::asio::any_io_executor& executor, Clock& clock, ChildProcess child,
                                                std::optional<ClaudeMCPConfigFile> mcpConfig, std::function<void()> onExit);
    ~ClaudeProcess();

    pid_t pid() const { return pid_; }
    bool running() const { return child_.running(); }
    // SIGINT to claude: it stops the turn and ends its output.
    void interrupt() const;
    // SIGTERM to its whole process group, and SIGKILL when it still runs a grace later: a claude
    // that ignores the signal cannot hold up an end that awaits it.
    void terminate();

private:
    ClaudeProcess(const boost::asio::any_io_executor& executor, Clock& clock, ChildProcess child,
                  std::optional<ClaudeMCPConfigFile> mcpConfig)
        : executor_(executor), clock_(clock), child_(std::move(child)), pid_(child_.pid()), mcpConfig_(std::move(mcpConfig)) {}
    void exited();

    boost::asio::any_io_executor executor_;
    Clock& clock_;
    // Cancels the grace once the child has ended; kept by the grace too, which may end after this.
    std::shared_ptr<boost::asio::cancellation_signal> grace_;

    ChildProcess child_;
    pid_t pid_;
    std::optional<ClaudeMCPConfigFile> mcpConfig_;
    std::function<void()> onExit_;
};

}  // namespace wendro
