#pragma once

// The title refreshes of the Claude connector's sessions: after a hook event, a session whose
// title is still a placeholder or its prompt reads its transcript's tail again at each retry
// delay until a generated or named title turns up; a Stop of a session with such a title reads
// it once more. One refresh a session at a time. Touched only on the connector's strand; the
// reads run on the blocking pool.

#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectors/Claude/ClaudeHookEvent.hpp"
#include "WendroConnectors/Claude/ClaudeSessionTable.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wendro {

class ClaudeTitleRefreshes {
public:
    ClaudeTitleRefreshes(ClaudeSessionTable& table, Clock* clock, std::shared_ptr<BlockingPool> pool,
                         std::vector<double> titleRetryDelays);

    void scheduleTitleRefresh(const ClaudeHookEvent& event);
    // A title read from the transcript replaces the session's when its source ranks higher, or
    // ranks the same, is final and differs.
    boost::asio::awaitable<void> applyTitle(std::string title, ClaudeTitleSource source, std::string sessionID);
    // At the connector's end.
    void cancelAll();

private:
    static boost::asio::awaitable<void> titleRefresh(std::shared_ptr<ClaudeTitleRefreshes> self, std::vector<double> delays,
                                                     std::string transcriptPath, std::string sessionID);

    ClaudeSessionTable& table_;
    Clock* clock_;
    std::shared_ptr<BlockingPool> pool_;
    const std::vector<double> titleRetryDelays_;
    std::map<std::string, TaskHandle> titleRefreshes_;
};

}  // namespace wendro
