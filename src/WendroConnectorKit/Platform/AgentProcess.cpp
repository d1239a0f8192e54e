#include "WendroConnectorKit/Platform/AgentProcess.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/ProcessExitWatch.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace wendro {

namespace {

bool endsOutput(const boost::system::error_code& error) {
    return error == asio::error::eof || error == asio::error::operation_aborted || error == asio::error::bad_descriptor;
}

// The caller's own strand where it hands one over: its reader then takes each line without a hop.
asio::strand<asio::any_io_executor> strandOn(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return *strand;
    return asio::make_strand(executor);
}

}  // namespace

struct AgentSubprocess::State : std::enable_shared_from_this<State> {
    using Descriptor = asio::posix::stream_descriptor;
    struct PendingWrite {
        std::string data;
        bool close = false;
        std::shared_ptr<OneShotContinuation<void>> box;
    };

    explicit State(const asio::any_io_executor& executor)
        : strand(strandOn(executor)), stdinPipe(strand), stdoutPipe(strand), stderrPipe(strand) {}

    asio::strand<asio::any_io_executor> strand;
    ChildProcess child;
    Descriptor stdinPipe;
    Descriptor stdoutPipe;
    Descriptor stderrPipe;
    Clock* clock = nullptr;
    std::chrono::milliseconds grace{5000};
    bool forwardStderr = false;

    std::deque<PendingWrite> writes;
    bool writing = false;
    bool stdinClosed = false;

    std::string stderrTail;
    bool stderrEnded = false;
    bool stdoutEnded = false;
    // One read's room, kept: a block of its size made (and zeroed) for every read cost more than
    // the line it read.
    std::unique_ptr<char[]> readRoom;

    bool exited = false;
    std::optional<AgentProcessExit> exit;
    std::vector<std::shared_ptr<OneShotContinuation<AgentProcessExit>>> exitWaiters;
    asio::cancellation_signal graceTimer;
    asio::cancellation_signal drainTimer;

    void queueCloseStdin() {
        if (stdinClosed) return;
        writes.push_back(PendingWrite{{}, true, nullptr});
        startWriter();
    }

    void startWriter() {
        if (writing) return;
        writing = true;
        // Not awaited: the writer holds the state and ends once the queue is empty.
        asio::co_spawn(strand, runWrites(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> runWrites(std::shared_ptr<State> self) {
        while (!self->writes.empty()) {
            PendingWrite next = std::move(self->writes.front());
            self->writes.pop_front();
            if (next.close) {
                if (!self->stdinClosed) {
                    self->stdinClosed = true;
                    boost::system::error_code ignored;
                    self->stdinPipe.close(ignored);
                }
                continue;
            }
            if (self->stdinClosed) {
                next.box->resumeThrowing(AgentProcessError(AgentProcessError::Reason::notRunning, "子进程的 stdin 已经关了"));
                continue;
            }
            boost::system::error_code error;
            co_await asio::async_write(self->stdinPipe, asio::buffer(next.data),
                                       asio::redirect_error(asio::use_awaitable, error));
            if (error) {
                next.box->resumeThrowing(std::make_exception_ptr(boost::system::system_error(error)));
            } else {
                next.box->resumeReturning();
            }
        }
        self->writing = false;
    }

    void appendStderr(std::string_view bytes) {
        stderrTail.append(bytes);
        if (stderrTail.size() > stderrTailLimit) stderrTail.erase(0, stderrTail.size() - stderrTailLimit);
    }

    static asio::awaitable<void> readStderr(std::shared_ptr<State> self) {
        char buffer[4096];
        for (;;) {
            boost::system::error_code error;
            std::size_t n = co_await self->stderrPipe.async_read_some(asio::buffer(buffer),
                                                                      asio::redirect_error(asio::use_awaitable, error));
            if (n > 0) self->appendStderr(std::string_view(buffer, n));
            if (error) break;
        }
        self->stderrEnded = true;
        if (self->exited) self->finishExit();
    }

    void reap() {
        if (exited) return;
        auto status = child.tryWait();
        if (!status) {
            // Readable without an exit is not expected; look again shortly rather than spin.
            // Left to itself: one short wait and another look, holding only the state.
            asio::co_spawn(strand, retryReap(shared_from_this()), asio::detached);
            return;
        }
        exited = true;
        graceTimer.emit(asio::cancellation_type::terminal);
        queueCloseStdin();
        exitStatus = status->code;
        signalled = !status->exited;
        // Not awaited: the end of the output cancels it, and it holds only the state.
        asio::co_spawn(strand, drainThenEnd(shared_from_this()),
                       asio::bind_cancellation_slot(drainTimer.slot(), asio::detached));
        if (stderrEnded) finishExit();
    }
    int exitStatus = 0;
    bool signalled = false;

    static asio::awaitable<void> retryReap(std::shared_ptr<State> self) {
        try {
            co_await self->clock->sleepFor(std::chrono::milliseconds(50));
        } catch (...) {
        }
        self->reap();
    }

    static asio::awaitable<void> drainThenEnd(std::shared_ptr<State> self) {
        try {
            co_await self->clock->sleepFor(drainPeriod);
        } catch (...) {
            co_return;
        }
        boost::system::error_code ignored;
        self->stdoutEnded = true;
        self->stdoutPipe.cancel(ignored);
        self->stderrPipe.cancel(ignored);
        self->stderrEnded = true;
        self->finishExit();
    }

    // The drain timer is only needed while the output of an ended child is still open.
    void stopDrainWhenDone() {
        if (exit && stdoutEnded) drainTimer.emit(asio::cancellation_type::terminal);
    }

    void finishExit() {
        if (exit) return;
        AgentProcessExit result{exitStatus, forwardStderr ? std::nullopt : exitReason(stderrTail), signalled};
        stderrTail.clear();
        exit = result;
        for (auto& waiter : exitWaiters) waiter->resumeReturning(result);
        exitWaiters.clear();
        stopDrainWhenDone();
    }

    static asio::awaitable<void> killAfterGrace(std::shared_ptr<State> self) {
        try {
            co_await self->clock->sleepFor(self->grace);
        } catch (...) {
            co_return;
        }
        if (!self->exited) self->child.signalGroup(SIGKILL);
    }
};

std::shared_ptr<AgentProcessHandle> AgentSubprocessLauncher::launch(const asio::any_io_executor& executor) {
    return AgentSubprocess::start(executor, *this);
}

std::shared_ptr<AgentSubprocess> AgentSubprocess::start(const asio::any_io_executor& executor,
                                                        const AgentSubprocessLauncher& launcher) {
    if (!launcher.clock) throw std::invalid_argument("an agent process needs a clock");
    SpawnOptions options;
    options.executable = launcher.executablePath;
    options.arguments = launcher.arguments;
    options.environment = launcher.environment;
    options.workingDirectory = launcher.currentDirectory;
    options.stdinMode = ChildStdio::pipe();
    options.stdoutMode = ChildStdio::pipe();
    options.stderrMode = launcher.forwardStderr ? ChildStdio::inherit() : ChildStdio::pipe();
    options.grouping = SpawnOptions::Grouping::newGroup;
    if (options.executable.find('/') == std::string::npos) options.executable = "./" + options.executable;

    auto state = std::make_shared<State>(executor);
    state->clock = launcher.clock;
    state->grace = launcher.terminationGrace;
    state->forwardStderr = launcher.forwardStderr;
    try {
        state->child = PlatformProcess::spawn(options);
    } catch (const std::exception& error) {
        std::optional<FailureDiagnosis> diagnosis;
        if (!PlatformPath::isExecutableFile(launcher.executablePath)) diagnosis = FailureDiagnosis::agentNotInstalled();
        // The spawn's own text names the path again; the cause alone follows ours.
        const auto* spawn = dynamic_cast<const SpawnError*>(&error);
        const std::string cause = spawn && spawn->error != 0 ? std::strerror(spawn->error) : error.what();
        throw AgentProcessError(AgentProcessError::Reason::launchFailed, "无法启动 " + launcher.executablePath + "：" + cause,
                                std::move(diagnosis));
    }
    state->stdinPipe.assign(state->child.stdinPipe.release());
    state->stdoutPipe.assign(state->child.stdoutPipe.release());
    if (launcher.forwardStderr) {
        state->stderrEnded = true;
    } else {
        state->stderrPipe.assign(state->child.stderrPipe.release());
        // Not awaited: it ends at the end of the error output, which the child's end or the drain brings.
        asio::co_spawn(state->strand, State::readStderr(state), asio::detached);
    }
    watchProcessExit(state->strand, state->child.pid(), [state] { state->reap(); });
    const std::string label = !launcher.label.empty() ? launcher.label
                                                      : std::filesystem::path(launcher.executablePath).filename().string();
    launcher.areaLogger->info(logPublic(label), " pid=", logPublic(state->child.pid()));
    return std::shared_ptr<AgentSubprocess>(new AgentSubprocess(std::move(state)));
}

AgentSubprocess::~AgentSubprocess() = default;

pid_t AgentSubprocess::pid() const { return state_->child.pid(); }

namespace {

asio::awaitable<std::optional<std::string>> readNext(std::shared_ptr<AgentSubprocess::State> state) {
    if (state->stdoutEnded) co_return std::nullopt;
    constexpr std::size_t roomBytes = 65536;
    if (!state->readRoom) state->readRoom = std::make_unique_for_overwrite<char[]>(roomBytes);
    boost::system::error_code error;
    std::size_t n = co_await state->stdoutPipe.async_read_some(asio::buffer(state->readRoom.get(), roomBytes),
                                                               asio::redirect_error(asio::use_awaitable, error));
    if (n > 0) co_return std::string(state->readRoom.get(), n);
    state->stdoutEnded = true;
    state->stopDrainWhenDone();
    if (error && !endsOutput(error)) throw boost::system::system_error(error);
    co_return std::nullopt;
}

asio::awaitable<void> queueWrite(std::shared_ptr<AgentSubprocess::State> state, std::string data) {
    if (state->stdinClosed || (!state->writes.empty() && state->writes.back().close)) {
        throw AgentProcessError(AgentProcessError::Reason::notRunning, "子进程的 stdin 已经关了");
    }
    auto box = OneShotContinuation<void>::create();
    state->writes.push_back({std::move(data), false, box});
    state->startWriter();
    co_await box->value();
}

asio::awaitable<AgentProcessExit> awaitExit(std::shared_ptr<AgentSubprocess::State> state) {
    if (state->exit) co_return *state->exit;
    auto box = OneShotContinuation<AgentProcessExit>::create();
    state->exitWaiters.push_back(box);
    try {
        co_return co_await box->value();
    } catch (...) {
        co_return AgentProcessExit{-1, std::nullopt};
    }
}

}  // namespace

asio::awaitable<std::optional<std::string>> AgentSubprocess::nextLine() {
    if (state_->strand.running_in_this_thread()) return readNext(state_);
    return asio::co_spawn(state_->strand, readNext(state_), asio::use_awaitable);
}

asio::awaitable<void> AgentSubprocess::writeStdin(std::string data) {
    if (state_->strand.running_in_this_thread()) return queueWrite(state_, std::move(data));
    return asio::co_spawn(state_->strand, queueWrite(state_, std::move(data)), asio::use_awaitable);
}

void AgentSubprocess::terminate() {
    asio::post(state_->strand, [state = state_] {
        if (state->exited) return;
        state->queueCloseStdin();
        state->child.signalGroup(SIGTERM);
        // Not awaited: the reap cancels it, and it holds only the state.
        asio::co_spawn(state->strand, State::killAfterGrace(state),
                       asio::bind_cancellation_slot(state->graceTimer.slot(), asio::detached));
    });
}

asio::awaitable<AgentProcessExit> AgentSubprocess::waitForExit() {
    return asio::co_spawn(state_->strand, awaitExit(state_), asio::use_awaitable);
}

std::optional<std::string> AgentSubprocess::exitReason(std::string_view stderrTail) {
    if (stderrTail.empty()) return std::nullopt;
    const std::string text = utf8Replacing(stderrTail);
    std::string_view rest(text);
    std::string_view last;
    while (!rest.empty()) {
        auto newline = rest.find('\n');
        std::string_view piece = rest.substr(0, newline);
        if (!piece.empty()) last = piece;
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    std::string_view trimmed = UnicodeText::trimmed(last);
    if (trimmed.empty()) return std::nullopt;
    return std::string(UnicodeText::characterPrefix(trimmed, reasonLimit));
}

}  // namespace wendro
