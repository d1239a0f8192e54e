#include "WendroConnectors/Claude/ClaudeProcess.hpp"

#include "WendroConnectorKit/Platform/ProcessExitWatch.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"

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
    // The call holds the signal, which must outlive the wait its slot is bound to. Not yet reaped
    // when it runs, so the group is still the child's own.
    auto kill = [held = grace_](ClaudeProcess& self) {
        if (self.running()) self.child_.signalGroup(SIGKILL);
    };
    // Left to itself: the exit cancels it, and it holds the process weakly.
    asio::co_spawn(
        executor_,
        callLater(weak_from_this(), clock_, std::chrono::duration_cast<Clock::Duration>(terminationGrace), std::move(kill)),
        asio::bind_cancellation_slot(grace_->slot(), asio::detached));
}

}  // namespace wendro
