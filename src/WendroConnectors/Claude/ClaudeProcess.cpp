#include "WendroConnectors/Claude/ClaudeProcess.hpp"

#include "WendroConnectorKit/Platform/ProcessExitWatch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <csignal>

namespace wendro {

namespace asio = boost::asio;

std::shared_ptr<ClaudeProcess> ClaudeProcess::watch(const asio::any_io_executor& executor, Clock& clock, ChildProcess child,
                                                    std::optional<ClaudeMCPConfigFile> mcpConfig,
                                                    std::function<void()> onExit) {
    std::shared_ptr<ClaudeProcess> process(new ClaudeProcess(executor, clock, std::move(child), std::move(mcpConfig)));
    process->onExit_ = std::move(onExit);
    watchProcessExit(executor, process->pid_, [process] { process->exited(); });
    return process;
}

ClaudeProcess::~ClaudeProcess() = default;

void ClaudeProcess::exited() {
    if (grace_) grace_->emit(asio::cancellation_type::terminal);
    child_.wait();
    mcpConfig_.reset();
    if (auto onExit = std::exchange(onExit_, nullptr)) onExit();
}

void ClaudeProcess::interrupt() const {
    if (running()) child_.signal(SIGINT);
}

void ClaudeProcess::terminate() {
    if (!running()) return;
    child_.signalGroup(SIGTERM);
    if (grace_) return;
    grace_ = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(executor_, killAfterGrace(weak_from_this(), &clock_, grace_),
                   asio::bind_cancellation_slot(grace_->slot(), asio::detached));
}

asio::awaitable<void> ClaudeProcess::killAfterGrace(std::weak_ptr<ClaudeProcess> weak, Clock* clock,
                                                   std::shared_ptr<asio::cancellation_signal>) {
    try {
        co_await clock->sleepFor(std::chrono::duration_cast<Clock::Duration>(terminationGrace));
    } catch (...) {
        co_return;  // it ended first
    }
    // Not yet reaped, so the group is still its own.
    if (auto self = weak.lock(); self && self->running()) self->child_.signalGroup(SIGKILL);
}

}  // namespace wendro
