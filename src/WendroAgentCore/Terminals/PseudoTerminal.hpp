#pragma once

// A program running on a pseudo-terminal of this host: started through the exec trampoline
// (`<self> __pty-exec ...`) as a session leader with default signal dispositions and nothing
// blocked; its output streamed, its input bounded, its exit code learned, and on close hung up as a
// terminal's end does: SIGHUP and SIGCONT to the program and to the foreground group, and the
// program alone killed if it stays two seconds.

#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace wendro {

struct PseudoTerminalLaunch {
    std::string executable;              // absolute path
    std::vector<std::string> arguments;  // the whole vector, argument 0 included
    std::string directory;
    std::map<std::string, std::string> environment;  // the whole environment
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    bool operator==(const PseudoTerminalLaunch&) const = default;
};

struct PseudoTerminalLimits {
    static constexpr std::size_t maxPendingInput = 1'048'576;
};

// A failed start: the step (e.g. "open slave") and the system error number.
class PseudoTerminalError : public std::runtime_error {
public:
    PseudoTerminalError(std::string step, int code);
    const std::string& step() const { return step_; }
    int code() const { return code_; }

private:
    std::string step_;
    int code_;
};

// A value that is resolved once and awaited by any number of coroutines.
class PseudoTerminalExit {
public:
    // The exit code of a program whose status could not be collected. No real status is
    // negative, so it cannot pass for a clean exit.
    static constexpr std::int32_t unknown = -1;

    void resolve(std::int32_t code);
    std::optional<std::int32_t> current() const;
    // Blocks the calling thread until resolved or `limit` has passed; whether it was resolved.
    bool waitFor(std::chrono::steady_clock::duration limit);
    // Resumes on the caller's executor once resolved (at once when it is).
    boost::asio::awaitable<std::int32_t> value();

private:
    mutable std::mutex mutex_;
    std::condition_variable resolved_;
    std::optional<std::int32_t> code_;
    std::vector<std::shared_ptr<OneShotContinuation<std::int32_t>>> waiters_;
};

class PseudoTerminal {
public:
    virtual ~PseudoTerminal() = default;
    virtual pid_t pid() const = 0;
    // The output in order, pieces of at most 16 KiB; closed when the reader ends. One consumer.
    virtual Channel<std::string>& output() = 0;
    // Queues input; false when refused (closing, or the backlog would pass the limit). Any thread.
    virtual bool write(std::string bytes) = 0;
    virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
    // Hangs up the terminal, once, and wakes the reader when the program has gone. Never blocks.
    virtual void close() = 0;
    // Returns when the hang-up sweep of close() has finished (never without close()).
    virtual boost::asio::awaitable<void> waitSwept() = 0;
    // The exit status, 128 + the signal that ended it, or PseudoTerminalExit::unknown.
    virtual boost::asio::awaitable<std::int32_t> waitExit() = 0;
    // After close(): returns once the sweep has finished and, for a real terminal, the program has
    // been reaped and the threads serving it are gone.
    virtual boost::asio::awaitable<void> shutdown();
};

using PseudoTerminalFactory = std::function<std::shared_ptr<PseudoTerminal>(const PseudoTerminalLaunch&)>;

class POSIXPseudoTerminal final : public PseudoTerminal {
public:
    // Opens the pair and spawns `trampoline __pty-exec executable arguments...`. Blocking; throws
    // PseudoTerminalError, leaving no child and no descriptor behind.
    static std::shared_ptr<POSIXPseudoTerminal> start(const PseudoTerminalLaunch& launch, const std::string& trampoline);

    struct State;
    explicit POSIXPseudoTerminal(std::shared_ptr<State> state);
    // An owner that did not await shutdown() waits here, blocking, for the threads to end: at
    // most for the two-second sweep.
    ~POSIXPseudoTerminal() override;
    POSIXPseudoTerminal(const POSIXPseudoTerminal&) = delete;
    POSIXPseudoTerminal& operator=(const POSIXPseudoTerminal&) = delete;

    pid_t pid() const override;
    Channel<std::string>& output() override;
    bool write(std::string bytes) override;
    void resize(std::uint16_t cols, std::uint16_t rows) override;
    void close() override;
    boost::asio::awaitable<void> waitSwept() override;
    boost::asio::awaitable<std::int32_t> waitExit() override;
    boost::asio::awaitable<void> shutdown() override;

private:
    void joinThreads();

    // Shared with the reader, waiter, writer and sweep threads, which this handle owns and joins.
    std::shared_ptr<State> state_;
    std::mutex threadsMutex_;
    std::thread reader_, waiter_, writer_, sweep_;
};

struct PseudoTerminals {
    // Only in a program whose entry ran the trampoline's gate, with "/proc/self/exe" as trampoline.
    static std::optional<PseudoTerminalFactory> defaultFactory();
    static std::optional<PseudoTerminalFactory> factory(const std::string& trampoline);
};

}  // namespace wendro
