#pragma once

// An agent's own database of its sessions on the computer, which the ACP connector reads beside
// the agent itself: the recent sessions as task records, and one session's transcript.

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

class AgentSessionDatabase : public MessageReader {
public:
    struct Listing {
        std::vector<TaskRecord> tasks{};
        // The update time of the last row when the row limit came back (the list may be cut).
        std::optional<std::chrono::system_clock::time_point> oldestIncluded{};
    };

    virtual const std::string& databasePath() const = 0;
    virtual bool databaseExists() const = 0;
    // No sessions while the database does not exist; throws when it cannot be opened or read.
    virtual boost::asio::awaitable<Listing> recentSessionsAsync(std::chrono::system_clock::time_point now) const = 0;
};

}  // namespace wendro
