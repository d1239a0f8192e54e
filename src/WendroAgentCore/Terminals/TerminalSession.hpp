#pragma once

// One terminal the phone opened: its pseudo-terminal's output kept for replay and delivered in
// short bursts to the attached phones, their input and window sizes passed on, the time since
// which no verified phone watches it, and its exit.

#include "WendroProtocol/TerminalRecords.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroAgentCore/Terminals/PseudoTerminal.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace wendro {

// The most recent output; a snapshot starts at a line, an escape or a character boundary
// once older output has been cut.
class TerminalReplayBuffer {
public:
    explicit TerminalReplayBuffer(std::size_t capacity) : capacity_(capacity) {}
    void append(std::string_view bytes);
    std::string snapshot() const;
    bool trimmed() const { return trimmed_; }
    std::size_t size() const { return storage_.size(); }

private:
    std::size_t capacity_;
    std::string storage_;  // up to twice the capacity between trims
    bool trimmed_ = false;
};

struct TerminalEvent {
    enum class Kind { output, exit };
    Kind kind = Kind::output;
    std::string bytes;      // output
    std::int32_t code = 0;  // exit

    static TerminalEvent output(std::string bytes) { return {Kind::output, std::move(bytes), 0}; }
    static TerminalEvent exit(std::int32_t code) { return {Kind::exit, {}, code}; }
    bool operator==(const TerminalEvent&) const = default;
};

// An attached phone. Called on the session's strand; neither may block.
class TerminalListener {
public:
    virtual ~TerminalListener() = default;
    virtual const std::string& listenerId() const = 0;
    virtual void deliver(const TerminalEvent& event) = 0;
    // The session dropped the listener because it was closed.
    virtual void ended() = 0;
    // The session gave the listener's place, never proven, to a phone that came later.
    virtual void displaced() { ended(); }
};

class TerminalSession : public Actor, public std::enable_shared_from_this<TerminalSession> {
public:
    static constexpr std::size_t maxListeners = 4;

    struct Attached {
        std::string replay;
        std::optional<std::int32_t> exitCode;
    };

    TerminalSession(const asio::any_io_executor& executor, std::string id, TerminalSessionInfo info,
                    std::shared_ptr<PseudoTerminal> pty, std::size_t replayCapacity, Clock::Duration coalesce, Clock& clock);

    const std::string& id() const { return id_; }
    const std::shared_ptr<PseudoTerminal>& pty() const { return pty_; }

    // Starts the output pump and the exit watcher; `onEnd` runs once the program was reaped,
    // whether or not the session still exists. Once.
    void start(std::function<void()> onEnd);

    // Nothing when four other listeners are attached and proven; with four attached of which
    // some never proved the key, the one of those that came first gives up its place.
    asio::awaitable<std::optional<Attached>> attach(std::shared_ptr<TerminalListener> listener);
    asio::awaitable<void> markVerified(std::string listenerId);
    asio::awaitable<void> detach(std::string listenerId);
    // False when the terminal refuses the input; after the exit, true and discarded.
    asio::awaitable<bool> write(std::string bytes);
    asio::awaitable<void> resize(std::int64_t cols, std::int64_t rows);
    asio::awaitable<void> close();
    asio::awaitable<TerminalSessionInfo> info();
    asio::awaitable<std::optional<Clock::WallTime>> idleSince();

private:
    static asio::awaitable<void> pump(std::weak_ptr<TerminalSession> weak, std::shared_ptr<PseudoTerminal> pty);
    static asio::awaitable<void> watchExit(std::weak_ptr<TerminalSession> weak, std::shared_ptr<PseudoTerminal> pty,
                                           std::function<void()> onEnd);
    void ingest(std::string piece);
    void flush();
    asio::awaitable<void> exited(std::int32_t code);

    const std::string id_;
    TerminalSessionInfo info_;
    const std::shared_ptr<PseudoTerminal> pty_;
    TerminalReplayBuffer replay_;
    std::string pending_;
    std::uint64_t timer_ = 0;  // the scheduled flush's number; 0 when none is
    std::uint64_t timersMade_ = 0;
    std::optional<Clock::SteadyTime> lastFlush_;  // when output last went to the listeners
    std::map<std::string, std::shared_ptr<TerminalListener>> listeners_;
    std::set<std::string> verified_;
    std::map<std::string, std::uint64_t> attachedAs_;  // the order listeners came in
    std::uint64_t attachments_ = 0;
    bool outputEnded_ = false;
    std::optional<Clock::WallTime> idleSince_;
    const Clock::Duration coalesce_;
    Clock& clock_;
};

}  // namespace wendro
