#pragma once

// The turn-end check of the Claude connector: while a session at the computer runs a turn, its
// transcript is read every interval for the turn's end, in case no hook reports it. One check
// loop at a time; it ends when no such session is left. Touched only on the connector's strand; the reads run on the blocking pool.

#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectors/Claude/ClaudeSessionTable.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

class ClaudeTurnEndChecks {
public:
    struct RunningSession {
        std::string sessionID;
        std::string transcriptPath;
        std::optional<ClaudeSession::Time> turnStartedAt;
    };

    ClaudeTurnEndChecks(ClaudeSessionTable& table, Clock* clock, std::shared_ptr<BlockingPool> pool,
                        double turnEndCheckInterval);

    // Starts the check loop when none runs and a computer session runs a turn.
    void scheduleTurnEndCheck();
    // Running sessions at the computer that have a transcript, the phone's own turns left out.
    std::vector<RunningSession> runningComputerSessions() const;
    // One check; false when there was nothing to check.
    boost::asio::awaitable<bool> checkTurnEnds();
    // At the connector's end.
    void cancel();

private:
    static boost::asio::awaitable<void> turnEndLoop(std::shared_ptr<ClaudeTurnEndChecks> self);

    ClaudeSessionTable& table_;
    Clock* clock_;
    std::shared_ptr<BlockingPool> pool_;
    const double turnEndCheckInterval_;
    std::optional<TaskHandle> turnEndCheck_;
};

}  // namespace wendro
