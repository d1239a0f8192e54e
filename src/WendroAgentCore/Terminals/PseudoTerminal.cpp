#include "WendroAgentCore/Terminals/PseudoTerminal.hpp"

#include "pty-exec/PTYTrampoline.hpp"
#include "pty-exec/PtyExec.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wendro {

namespace {

std::string describe(const std::string& step, int code) { return step + ": " + std::strerror(code); }

void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The exit code of a wait status: the status, or 128 + the signal that ended the program.
std::int32_t exitCodeOf(int status) {
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

PseudoTerminalError::PseudoTerminalError(std::string step, int code)
    : std::runtime_error(describe(step, code)), step_(std::move(step)), code_(code) {}

void PseudoTerminalExit::resolve(std::int32_t code) {
    std::vector<std::shared_ptr<OneShotContinuation<std::int32_t>>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (code_) return;
        code_ = code;
        waiters.swap(waiters_);
    }
    resolved_.notify_all();
    for (auto& waiter : waiters) waiter->resumeReturning(code);
}

bool PseudoTerminalExit::waitFor(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return resolved_.wait_for(lock, limit, [&] { return code_.has_value(); });
}

std::optional<std::int32_t> PseudoTerminalExit::current() const {
    std::lock_guard lock(mutex_);
    return code_;
}

boost::asio::awaitable<std::int32_t> PseudoTerminalExit::value() {
    auto waiter = OneShotContinuation<std::int32_t>::create();
    {
        std::lock_guard lock(mutex_);
        if (code_) waiter->resumeReturning(*code_);
        else waiters_.push_back(waiter);
    }
    co_return co_await waiter->value();
}

struct POSIXPseudoTerminal::State {
    pid_t pid = -1;
    int master = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    Channel<std::string> output;

    std::mutex mutex;  // closing, hungUp, foreground, pendingInput, the wake write, the window-size call
    bool closing = false;
    bool hungUp = false;
    pid_t foreground = 0;  // the terminal's foreground group when close() woke the reader
    std::size_t pendingInput = 0;

    // The serial input queue, run by the writer thread. Each item is the rest of an accepted
    // buffer and the whole buffer's size, which leaves the backlog once the rest is written.
    struct Queued {
        std::string bytes;
        std::size_t accepted = 0;
    };
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<Queued> queue;
    bool writing = false;
    bool writerStop = false;

    PseudoTerminalExit exit;
    PseudoTerminalExit swept;
    PseudoTerminalExit readerEnded;
    PseudoTerminalExit writerEnded;

    bool isClosing() {
        std::lock_guard lock(mutex);
        return closing;
    }
};

namespace {

using State = POSIXPseudoTerminal::State;

// How a write of one buffer ended: all of it written, or the terminal full with the rest left
// (only when not told to wait), or stopped (closing, or an error that drops the rest).
enum class WriteEnd { done, full, stopped };

WriteEnd writeAll(State& state, std::string_view bytes, std::size_t& written, bool waitWhenFull) {
    while (written < bytes.size()) {
        if (state.isClosing()) return WriteEnd::stopped;
        ssize_t n = ::write(state.master, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return WriteEnd::stopped;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            if (!waitWhenFull) return WriteEnd::full;
            pty_wait_writable(state.master, 200);
        } else {
            return WriteEnd::stopped;
        }
    }
    return WriteEnd::done;
}

void finishInput(State& state, std::size_t accepted) {
    std::lock_guard lock(state.mutex);
    state.pendingInput -= accepted;
}

void writeQueued(State* state) {
    for (;;) {
        State::Queued item;
        {
            std::unique_lock lock(state->queueMutex);
            state->queueChanged.wait(lock, [&] { return state->writerStop || !state->queue.empty(); });
            if (state->queue.empty()) return;
            item = std::move(state->queue.front());
            state->queue.pop_front();
            state->writing = true;
        }
        std::size_t written = 0;
        writeAll(*state, item.bytes, written, true);
        finishInput(*state, item.accepted);
        {
            std::lock_guard lock(state->queueMutex);
            state->writing = false;
        }
        state->queueChanged.notify_all();
    }
}

void runWriter(std::shared_ptr<State> state) {
    nameThread("pty-write");
    writeQueued(state.get());
    state->writerEnded.resolve(0);
}

void runReader(std::shared_ptr<State> state) {
    nameThread("pty-read");
    std::string buffer(16'384, '\0');
    for (;;) {
        // The wake byte ends the loop even when the master has data too.
        if (pty_wait_readable(state->master, state->wakeRead) != 1) break;
        ssize_t n = ::read(state->master, buffer.data(), buffer.size());
        if (n > 0) {
            state->output.send(buffer.substr(0, static_cast<std::size_t>(n)));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR && errno != EAGAIN) {
            break;  // EIO once every holder of the slave has gone
        }
    }
    {
        std::lock_guard lock(state->mutex);
        state->closing = true;
    }
    {
        // Every queued write sees `closing` and stops; none may run on a closed descriptor.
        std::unique_lock lock(state->queueMutex);
        state->queueChanged.wait(lock, [&] { return state->queue.empty() && !state->writing; });
        state->writerStop = true;
    }
    state->queueChanged.notify_all();
    ::close(state->master);
    ::close(state->wakeRead);
    ::close(state->wakeWrite);
    state->output.close();
    state->readerEnded.resolve(0);
}

// Its own thread, not watchProcessExit: the terminal has no executor to be called back on (its
// awaiters resume on theirs).
void runWaiter(std::shared_ptr<State> state) {
    nameThread("pty-wait");
    const std::optional<int> status = PlatformProcess::waitOwnChild(state->pid);
    // A status that could not be collected is unknown, never a clean exit.
    state->exit.resolve(status ? exitCodeOf(*status) : PseudoTerminalExit::unknown);
}

// The end of a terminal, as the kernel hangs one up: the signal to the shell, which passes it on to
// its jobs as a shell does, and to the group in the foreground. What the user kept from it (a job
// under nohup, one disowned or left by a subshell, a session of its own) is theirs and stays.
void hangUp(State& state, int signal) {
    PlatformProcess::signalOwnChild(state.pid, signal);
    if (state.foreground <= 0) return;
    std::int32_t groups[1024];
    const int count = pty_session_process_groups(state.pid, groups, 1024);
    // Only while it is a group of the terminal's session still: by now its id may be another's.
    if (count > 0 && std::find(groups, groups + count, state.foreground) != groups + count) ::kill(-state.foreground, signal);
}

void hangUp(State& state) {
    hangUp(state, SIGHUP);
    hangUp(state, SIGCONT);
}

void wakeReader(State& state) {
    std::lock_guard lock(state.mutex);
    if (state.closing) return;
    const char wake = 1;
    [[maybe_unused]] auto n = ::write(state.wakeWrite, &wake, 1);
}

// The terminal stays open until the shell has gone: a shell that saw its terminal end before the
// hang-up would exit as at an end of input, without passing the hang-up on to its jobs.
void runSweep(std::shared_ptr<State> state) {
    nameThread("pty-sweep");
    hangUp(*state);
    // A shell that stays is ended, alone.
    if (!state->exit.waitFor(std::chrono::seconds(2))) PlatformProcess::signalOwnChild(state->pid, SIGKILL);
    wakeReader(*state);
    state->swept.resolve(0);
}

// Owns descriptors and spawn objects until start() succeeds.
struct SpawnResources {
    int master = -1, slave = -1, pipe[2] = {-1, -1};
    bool actionsMade = false, attributesMade = false;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    ~SpawnResources() {
        if (actionsMade) posix_spawn_file_actions_destroy(&actions);
        if (attributesMade) posix_spawnattr_destroy(&attributes);
        if (pipe[0] >= 0) ::close(pipe[0]);
        if (pipe[1] >= 0) ::close(pipe[1]);
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

[[noreturn]] void fail(const char* step, int code) { throw PseudoTerminalError(step, code); }

std::vector<char*> nullTerminated(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::shared_ptr<POSIXPseudoTerminal> POSIXPseudoTerminal::start(const PseudoTerminalLaunch& launch,
                                                                const std::string& trampoline) {
    SpawnResources r;
    char name[128] = {};
    r.master = pty_open_master(name, sizeof name);
    if (r.master < 0) fail("open master", errno);
    int flags = ::fcntl(r.master, F_GETFL);
    if (flags < 0 || ::fcntl(r.master, F_SETFL, flags | O_NONBLOCK) != 0) fail("O_NONBLOCK", errno);
    r.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (r.slave < 0) fail("open slave", errno);
    if (pty_set_winsize(r.slave, launch.cols, launch.rows) != 0) fail("TIOCSWINSZ", errno);
    if (pty_make_pipe(r.pipe) != 0) fail("pipe", errno);
    if (int rc = posix_spawn_file_actions_init(&r.actions); rc != 0) fail("file actions", rc);
    r.actionsMade = true;
    if (int rc = posix_spawnattr_init(&r.attributes); rc != 0) fail("spawn attributes", rc);
    r.attributesMade = true;
    for (int target = 0; target <= 2; ++target)
        if (int rc = posix_spawn_file_actions_adddup2(&r.actions, r.slave, target); rc != 0) fail("dup2", rc);

    std::vector<std::string> argv{trampoline, PTYTrampoline::argument, launch.executable};
    argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
    if (int rc = posix_spawn_file_actions_addchdir_np(&r.actions, launch.directory.c_str()); rc != 0) fail("chdir", rc);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int rc = posix_spawnattr_setsigdefault(&r.attributes, &all); rc != 0) fail("sigdefault", rc);
    if (int rc = posix_spawnattr_setsigmask(&r.attributes, &none); rc != 0) fail("sigmask", rc);
    const short spawnFlags = static_cast<short>(pty_spawn_setsid_flag() | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (int rc = posix_spawnattr_setflags(&r.attributes, spawnFlags); rc != 0) fail("spawn flags", rc);

    // The user's own shell, as over ssh: what they start from it and leave running (a tmux
    // server) is theirs, and outlives the daemon.
    auto environment = launch.environment;
    environment.erase(std::string(PlatformProcess::runMarkVariable));
    std::vector<std::string> envp;
    envp.reserve(environment.size());
    for (const auto& [key, value] : environment) envp.push_back(key + "=" + value);
    auto argvPointers = nullTerminated(argv);
    auto envPointers = nullTerminated(envp);
    pid_t pid = -1;
    int rc = 0;
    PlatformProcess::startOwnChild([&] {
        rc = posix_spawn(&pid, trampoline.c_str(), &r.actions, &r.attributes, argvPointers.data(), envPointers.data());
        return rc == 0 ? pid : -1;
    });
    if (rc != 0) {
        if (rc == ENOENT && !isExecutable(trampoline)) fail("trampoline", ENOENT);
        fail("posix_spawn", rc);
    }

    auto state = std::make_shared<State>();
    state->pid = pid;
    state->master = std::exchange(r.master, -1);
    state->wakeRead = std::exchange(r.pipe[0], -1);
    state->wakeWrite = std::exchange(r.pipe[1], -1);
    return std::make_shared<POSIXPseudoTerminal>(std::move(state));
}

POSIXPseudoTerminal::POSIXPseudoTerminal(std::shared_ptr<State> state) : state_(std::move(state)) {
    try {
        reader_ = std::thread(runReader, state_);
        waiter_ = std::thread(runWaiter, state_);
        writer_ = std::thread(runWriter, state_);
    } catch (...) {
        // No thread to spare: the program goes at once and what did not start runs here, so
        // nothing is left behind.
        ::kill(-state_->pid, SIGKILL);
        {
            std::lock_guard lock(state_->mutex);
            state_->hungUp = true;
            const char wake = 1;
            [[maybe_unused]] auto n = ::write(state_->wakeWrite, &wake, 1);
        }
        if (!reader_.joinable()) runReader(state_);
        if (!waiter_.joinable()) runWaiter(state_);
        if (!writer_.joinable()) runWriter(state_);
        joinThreads();
        throw;
    }
}

POSIXPseudoTerminal::~POSIXPseudoTerminal() {
    close();
    joinThreads();
}

void POSIXPseudoTerminal::joinThreads() {
    std::lock_guard lock(threadsMutex_);
    for (std::thread* thread : {&reader_, &waiter_, &writer_, &sweep_})
        if (thread->joinable()) thread->join();
}

pid_t POSIXPseudoTerminal::pid() const { return state_->pid; }

Channel<std::string>& POSIXPseudoTerminal::output() { return state_->output; }

bool POSIXPseudoTerminal::write(std::string bytes) {
    if (bytes.empty()) return true;
    const std::size_t accepted = bytes.size();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closing || state_->pendingInput + accepted > PseudoTerminalLimits::maxPendingInput) return false;
        state_->pendingInput += accepted;
    }
    {
        std::lock_guard lock(state_->queueMutex);
        if (state_->queue.empty() && !state_->writing) {
            // Nothing is ahead of it: written here at once (the master does not block), so a
            // keystroke waits for no thread; what the terminal cannot take yet goes to the writer.
            // The lock keeps the writer and the reader's close away meanwhile.
            std::size_t written = 0;
            if (writeAll(*state_, bytes, written, false) != WriteEnd::full) {
                finishInput(*state_, accepted);
                return true;
            }
            bytes.erase(0, written);
        }
        state_->queue.push_back({std::move(bytes), accepted});
    }
    state_->queueChanged.notify_all();
    return true;
}

void POSIXPseudoTerminal::resize(std::uint16_t cols, std::uint16_t rows) {
    std::lock_guard lock(state_->mutex);
    if (!state_->closing) pty_set_winsize(state_->master, cols, rows);
}

void POSIXPseudoTerminal::close() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->hungUp) return;
        state_->hungUp = true;
        if (!state_->closing) state_->foreground = ::tcgetpgrp(state_->master);
    }
    std::lock_guard lock(threadsMutex_);
    try {
        sweep_ = std::thread(runSweep, state_);
    } catch (const std::system_error&) {
        // No thread for the grace period: the shell is ended at once.
        hangUp(*state_);
        PlatformProcess::signalOwnChild(state_->pid, SIGKILL);
        wakeReader(*state_);
        state_->swept.resolve(0);
    }
}

boost::asio::awaitable<void> POSIXPseudoTerminal::waitSwept() { co_await state_->swept.value(); }

boost::asio::awaitable<std::int32_t> POSIXPseudoTerminal::waitExit() { co_return co_await state_->exit.value(); }

boost::asio::awaitable<void> POSIXPseudoTerminal::shutdown() {
    co_await state_->swept.value();
    co_await state_->exit.value();
    co_await state_->readerEnded.value();
    co_await state_->writerEnded.value();
    // Each thread has resolved its last signal, so these joins only see it return.
    joinThreads();
}

boost::asio::awaitable<void> PseudoTerminal::shutdown() { co_await waitSwept(); }

std::optional<PseudoTerminalFactory> PseudoTerminals::factory(const std::string& trampoline) {
    if (pty_spawn_setsid_flag() == 0 || !isExecutable(trampoline)) return std::nullopt;
    return PseudoTerminalFactory([trampoline](const PseudoTerminalLaunch& launch) -> std::shared_ptr<PseudoTerminal> {
        return POSIXPseudoTerminal::start(launch, trampoline);
    });
}

std::optional<PseudoTerminalFactory> PseudoTerminals::defaultFactory() {
    if (!PTYTrampoline::isInstalled()) return std::nullopt;
    return factory("/proc/self/exe");
}

}  // namespace wendro
