#pragma once

// One session's hooks apply in the order they arrived: a Stop that reads the transcript on the
// pool must not land after the prompt that followed it. A queue lives while a hook of its
// session is in it. Used on the connector's strand only.

#include "WendroConnectorKit/Runtime/SerialGate.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

namespace wendro {

class ClaudeHookQueues {
public:
    struct Queue {
        SerialGate gate;
        int users = 0;
    };

    // Returns once the session's earlier hooks are done; leave() with what it gives.
    boost::asio::awaitable<std::shared_ptr<Queue>> enter(std::string sessionID);
    // Lets the session's next hook go.
    void leave(const std::string& sessionID, const std::shared_ptr<Queue>& queue);

private:
    std::map<std::string, std::shared_ptr<Queue>> hookQueues_;  // by session id
};

}  // namespace wendro
