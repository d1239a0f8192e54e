#include "WendroConnectorKit/Platform/AgentRunProcess.hpp"

#include "WendroConnectorKit/Platform/PollingReadability.hpp"
#include "WendroConnectorKit/Platform/ProcessExitWatch.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectorKit/Platform/WholeWrite.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

namespace wendro {

namespace asio = boost::asio;

namespace {

// A file of this process alone (no name, no disk), read from its start.
UniqueFd inputFile(std::string_view text) {
    UniqueFd fd(::memfd_create("wendro-input", MFD_CLOEXEC));
    if (!fd) throw SpawnError("memfd_create", errno);
    if (const int err = writeWhole(fd.get(), text)) throw SpawnError("write", err);
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw SpawnError("lseek", errno);
    return fd;
}

}  // namespace

std::shared_ptr<AgentRunHandle> AgentRunSubprocessLauncher::launch(const AgentRunRequest& request, Output output, Exit exit) {
    return AgentRunSubprocess::start(executor_, request, std::move(output), std::move(exit), *clock_);
}

std::shared_ptr<AgentRunSubprocess> AgentRunSubprocess::start(const asio::any_io_executor& executor,
                                                              const AgentRunRequest& request, AgentRunLauncher::Output output,
                                                              AgentRunLauncher::Exit exit, Clock& clock) {
    SpawnOptions options;
    options.executable = request.executable;
    options.arguments = request.arguments;
    options.environment = request.environment;
    options.workingDirectory = request.workingDirectory;
    UniqueFd input;
    if (request.input) input = inputFile(*request.input);
    options.stdinMode = input ? ChildStdio::from(input.get()) : ChildStdio::null();
    options.stdoutMode = ChildStdio::pipe();
    options.stderrMode = ChildStdio::pipe();
    std::shared_ptr<AgentRunSubprocess> process(new AgentRunSubprocess());
    process->child_ = PlatformProcess::spawn(options);
    process->pid_ = process->child_.pid();
    process->onExit_ = std::move(exit);
    process->executor_ = executor;
    process->clock_ = &clock;
    process->output_ = FileHandle::adopt(process->child_.stdoutPipe.release());
    process->errorOutput_ = FileHandle::adopt(process->child_.stderrPipe.release());
    std::weak_ptr<AgentRunSubprocess> weak = process;
    process->output_->setPollingReadabilityHandler([weak, output = std::move(output)](FileHandle& handle) {
        std::string chunk = handle.readAvailable();
        if (!chunk.empty()) {
            output(chunk);
            return;
        }
        handle.clearPollingReadabilityHandler();
        if (auto self = weak.lock()) self->outputEnded();
    });
    process->errorOutput_->setPollingReadabilityHandler([weak, tail = process->errorTail_](FileHandle& handle) {
        std::string chunk = handle.readAvailable();
        if (!chunk.empty()) {
            tail->append(chunk);
            return;
        }
        handle.clearPollingReadabilityHandler();
        if (auto self = weak.lock()) self->errorOutputEnded();
    });
    watchProcessExit(executor, process->pid_, [process] { process->exited(); });
    return process;
}

AgentRunSubprocess::~AgentRunSubprocess() {
    if (output_) output_->clearPollingReadabilityHandler();
    if (errorOutput_) errorOutput_->clearPollingReadabilityHandler();
}

void AgentRunSubprocess::exited() {
    {
        std::lock_guard guard(lock_);
        const ProcessExit exit = child_.wait();
        exitStatus_ = exit.exited ? exit.code : (exit.code == 0 ? 1 : exit.code);
        signalled_ = !exit.exited && exit.code != 0;
    }
    if (grace_) grace_->emit(asio::cancellation_type::terminal);
    reportExitIfDone();
    // The process is kept by the timer until the grace has passed.
    auto timer = std::make_shared<asio::steady_timer>(executor_, endOfOutputGrace);
    timer->async_wait([timer, self = shared_from_this()](const boost::system::error_code&) {
        self->output_->clearPollingReadabilityHandler();
        self->errorOutput_->clearPollingReadabilityHandler();
        self->errorOutputEnded();
        self->outputEnded();
    });
}

void AgentRunSubprocess::outputEnded() {
    {
        std::lock_guard guard(lock_);
        reachedEOF_ = true;
    }
    reportExitIfDone();
}

void AgentRunSubprocess::errorOutputEnded() {
    {
        std::lock_guard guard(lock_);
        errorReachedEOF_ = true;
    }
    reportExitIfDone();
}

void AgentRunSubprocess::reportExitIfDone() {
    AgentRunEnd end;
    {
        std::lock_guard guard(lock_);
        if (reported_ || !reachedEOF_ || !errorReachedEOF_ || !exitStatus_) return;
        reported_ = true;
        end.status = *exitStatus_;
        end.signalled = signalled_;
    }
    end.errorOutput = errorTail_->reason();
    if (onExit_) onExit_(std::move(end));
}

void AgentRunSubprocess::signalGroup(int signal) {
    std::lock_guard guard(lock_);
    // Once reaped, the id may belong to someone else.
    if (!exitStatus_) child_.signalGroup(signal);
}

void AgentRunSubprocess::interrupt() { signalGroup(SIGINT); }
void AgentRunSubprocess::terminate() {
    signalGroup(SIGTERM);
    asio::post(executor_, [self = shared_from_this()] { self->startGrace(); });
}

void AgentRunSubprocess::startGrace() {
    {
        std::lock_guard guard(lock_);
        if (exitStatus_ || grace_) return;
    }
    grace_ = std::make_shared<asio::cancellation_signal>();
    // The call holds the signal, which must outlive the wait its slot is bound to.
    auto kill = [held = grace_](AgentRunSubprocess& self) { self.signalGroup(SIGKILL); };
    // Left to itself: the exit cancels it, and it holds the process weakly.
    asio::co_spawn(
        executor_,
        callLater(weak_from_this(), *clock_, std::chrono::duration_cast<Clock::Duration>(terminationGrace), std::move(kill)),
        asio::bind_cancellation_slot(grace_->slot(), asio::detached));
}

}  // namespace wendro
