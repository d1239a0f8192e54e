#pragma once

// The terminals the phone has opened on this computer: created under a limit, listed, ended one
// by one or all at once, and reaped after a day without a verified phone.

#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroAgentCore/Terminals/TerminalSession.hpp"
#include "WendroAgentCore/Terminals/TerminalShell.hpp"
#include "WendroAgentCore/Workspace/WorkspaceBlockingExecutor.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

class TerminalSessions : public Actor, public std::enable_shared_from_this<TerminalSessions> {
public:
    struct Configuration {
        int maxSessions = TerminalLimits::maxSessions;
        std::size_t replayBytes = TerminalLimits::replayBytes;
        std::chrono::seconds idleReap{TerminalLimits::idleReapSeconds};
        Clock::Duration reapInterval = std::chrono::seconds(600);
        Clock::Duration coalesce = std::chrono::milliseconds(20);
    };
    using ShellFunction = std::function<std::string()>;
    using EnvironmentFunction = std::function<TerminalShell::Environment(const std::string& shell)>;

    static std::string defaultShell();
    static TerminalShell::Environment defaultEnvironment(const std::string& shell);

    TerminalSessions(const asio::any_io_executor& executor, PseudoTerminalFactory factory,
                     std::shared_ptr<WorkspaceBlockingExecutor> blocking, Configuration configuration, Clock& clock,
                     ShellFunction shell = defaultShell, EnvironmentFunction environment = defaultEnvironment);

    // Told the live count at once and whenever it changes, on the registry's strand.
    asio::awaitable<void> setObserver(std::function<void(std::size_t)> observer);
    asio::awaitable<std::size_t> liveCount();
    asio::awaitable<std::vector<TerminalSessionInfo>> list();
    asio::awaitable<std::shared_ptr<TerminalSession>> session(std::string id);
    asio::awaitable<std::optional<bool>> hasExited(std::string id);
    // The new session's id; WorkspaceFailure on refusal.
    asio::awaitable<std::string> create(std::string cwd, std::int64_t cols, std::int64_t rows);
    asio::awaitable<void> close(std::string id);
    // Ends every session and waits until every terminal, these and those closed before, is gone:
    // swept, its program reaped, its threads ended.
    asio::awaitable<void> closeAll();
    asio::awaitable<void> reapIdle();

private:
    static asio::awaitable<void> reaperLoop(std::weak_ptr<TerminalSessions> weak, std::uint64_t generation,
                                            Clock::Duration interval, Clock* clock);
    asio::awaitable<std::string> createHere(std::string cwd, std::int64_t cols, std::int64_t rows);
    asio::awaitable<void> closeHere(std::string id);
    asio::awaitable<void> closeAllHere();
    asio::awaitable<void> reapIdleHere();
    // Keeps a closed terminal until its shutdown has finished, for closeAll() to wait on.
    void endTerminal(std::shared_ptr<PseudoTerminal> terminal);
    static asio::awaitable<void> finishEnding(std::weak_ptr<TerminalSessions> weak, std::uint64_t number,
                                              std::shared_ptr<PseudoTerminal> terminal);
    void sessionEnded(const std::string& id);
    void reportLiveCount();
    void startReaper();
    void stopReaperIfEmpty();

    const PseudoTerminalFactory factory_;
    const std::shared_ptr<WorkspaceBlockingExecutor> blocking_;
    const Configuration configuration_;
    Clock& clock_;
    const ShellFunction shell_;
    const EnvironmentFunction environment_;

    std::map<std::string, std::shared_ptr<TerminalSession>> sessions_;
    std::set<std::string> live_;
    std::map<std::uint64_t, std::shared_ptr<PseudoTerminal>> ending_;
    std::uint64_t endingMade_ = 0;
    int creating_ = 0;
    std::uint64_t epoch_ = 0;
    std::uint64_t reaper_ = 0;  // the running reaper's generation; 0 when none runs
    std::uint64_t reapersMade_ = 0;
    std::unique_ptr<asio::cancellation_signal> reaperStop_;
    std::function<void(std::size_t)> observer_;
    std::optional<std::size_t> lastReported_;
};

}  // namespace wendro
