#pragma once

// The role that runs one opened phone command and answers it. The dispatcher is one; the agent
// host wraps it (it saves the connector switches a command changed before the phone hears ok).
// The relay session holds the handler weakly, so a host that is gone answers nothing stale.

#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/Snapshot.hpp"

#include <boost/asio/awaitable.hpp>

namespace wendro {

class CommandHandler {
public:
    virtual ~CommandHandler() = default;
    // Exactly one result per command; never throws: every refusal is a result with ok false.
    virtual boost::asio::awaitable<CommandResult> handleCommand(Command command) = 0;
};

}  // namespace wendro
