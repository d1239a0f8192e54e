#include "WendroConnectors/Claude/ClaudeProcess.hpp"

#include "WendroConnectorKit/Platform/ProcessExitWatch.hpp"

#include <csignal>

namespace wendro {

namespace asio = boost::asio;

std::shared_ptr<ClaudeProcess> ClaudeProcess::watch(const asio::any_io_executor& executor, ChildProcess child,
                                                    std::optional<ClaudeMCPConfigFile> mcpConfig,
                                                    std::function<void()> onExit) {
    std::shared_ptr<ClaudeProcess> process(new ClaudeProcess(std::move(child), std::move(mcpConfig)));
    process->onExit_ = std::move(onExit);
    watchProcessExit(executor, process->pid_, [process] { process->exited(); });
    return process;
}

ClaudeProcess::~ClaudeProcess() = default;

void ClaudeProcess::exited() {
    child_.wait();
    mcpConfig_.reset();
    if (auto onExit = std::exchange(onExit_, nullptr)) onExit();
}

void ClaudeProcess::interrupt() const {
    if (running()) child_.signal(SIGINT);
}

void ClaudeProcess::terminate() const {
    if (running()) child_.signalGroup(SIGTERM);
}

}  // namespace wendro
