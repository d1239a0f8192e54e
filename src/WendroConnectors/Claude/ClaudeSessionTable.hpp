#pragma once

// What the connector's background work on its sessions (title refreshes, turn-end checks) asks
// of the connector: the session table, whether a session is a phone turn of its own, the held
// request of a session that ends, the publish chain, and tasks on its strand that its end
// awaits. Called on the connector's strand only.

#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectors/Claude/ClaudeSession.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace wendro {

class ClaudeSessionTable {
public:
    virtual const std::map<std::string, ClaudeSession>& sessions() const = 0;
    // The stored session, null when there is none; valid until the next wait.
    virtual ClaudeSession* findSession(const std::string& sessionID) = 0;
    // A resume is under way or a process of the connector runs the session.
    virtual bool isOwnTurn(const std::string& sessionID) const = 0;
    // Answers and forgets what the session's pending request holds.
    virtual void dropPendingHold(const ClaudeSession& session) = 0;
    virtual std::string nowText() const = 0;
    // Returns once a publish of every session, after those already under way, has finished.
    virtual boost::asio::awaitable<void> schedulePublish(bool flag) = 0;
    // A task on the connector's strand; the connector's end awaits it.
    virtual TaskHandle spawnCounted(std::string name, boost::asio::awaitable<void> work) = 0;
    // Keeps the connector, and with it its member objects, alive while a task of theirs runs.
    virtual std::shared_ptr<void> keepAlive() = 0;

protected:
    ~ClaudeSessionTable() = default;
};

}  // namespace wendro
