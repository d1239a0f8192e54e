#pragma once

// One running `claude` of a phone turn: the child (leader of its own process group), the private
// MCP configuration file it reads (removed once it has ended), and the news of its end.

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectors/Claude/ClaudeToolsInjection.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace wendro {

class ClaudeProcess : public std::enable_shared_from_this<ClaudeProcess> {
public:
    // `onExit` runs on `executor` once the child has ended and been reaped. Everything else must
    // be called on that executor too. The object keeps itself alive until then.
    static std::shared_ptr<ClaudeProcess> watch(const boost::asio::any_io_executor& executor, ChildProcess child,
                                                std::optional<ClaudeMCPConfigFile> mcpConfig,
                                                std::function<void()> onExit);
    ~ClaudeProcess();

    pid_t pid() const { return pid_; }
    bool running() const { return child_.running(); }
    // SIGINT to claude: it stops the turn and ends its output.
    void interrupt() const;
    // SIGTERM to its whole process group.
    void terminate() const;

private:
    ClaudeProcess(ChildProcess child, std::optional<ClaudeMCPConfigFile> mcpConfig)
        : child_(std::move(child)), pid_(child_.pid()), mcpConfig_(std::move(mcpConfig)) {}
    void exited();

    ChildProcess child_;
    pid_t pid_;
    std::optional<ClaudeMCPConfigFile> mcpConfig_;
    std::function<void()> onExit_;
};

}  // namespace wendro
