#pragma once

// Bearer tokens of the local tool service and the tasks they belong to, in
// memory only. A token may be issued before its task id is known and bound
// later.

#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace wendro {

class TaskContextRegistry {
public:
    static constexpr std::size_t maxTokens = 1000;
    using Generator = std::function<std::string()>;

    // The host's generator: 32 random bytes as URL-safe Base64 (43 characters).
    static Generator defaultGenerator();

    explicit TaskContextRegistry(Generator generate = defaultGenerator());

    // A new, unbound token; the oldest beyond maxTokens are forgotten.
    std::string issueToken();
    // The task's token, issued and bound now when it has none.
    std::string token(const std::string& taskId);
    // Binds a remembered token to a non-empty task id. A token bound again no
    // longer resolves for its earlier task.
    bool bind(const std::string& token, const std::string& taskId);
    std::optional<std::string> existingToken(const std::string& taskId) const;
    std::optional<std::string> taskId(const std::string& token) const;
    std::size_t tokenCount() const;
    // The token's task id, waiting at most `timeout` seconds for a bind: at once for a bound
    // token; none at once for an unknown token or a timeout that is not positive; none when the
    // time passes, the caller is cancelled or the token is forgotten meanwhile.
    asio::awaitable<std::optional<std::string>> waitForTask(std::string token, double timeout, Clock& clock);

private:
    std::string issueLocked();
    bool bindLocked(const std::string& token, const std::string& taskId);
    void pruneLocked();
    void completeWaitersLocked(const std::string& token, const std::optional<std::string>& taskId);

    using Box = Channel<std::optional<std::string>>;
    // Shared with the waiting coroutines, which clean up after themselves without the registry.
    struct Waiters {
        std::mutex mutex;  // taken after mutex_, never before
        std::map<std::string, std::map<std::uint64_t, std::shared_ptr<Box>>> byToken;
        std::uint64_t nextId = 0;
    };

    mutable std::mutex mutex_;
    Generator generate_;
    std::map<std::string, std::optional<std::string>> taskByToken_;
    std::map<std::string, std::string> tokenByTask_;
    std::deque<std::string> order_;
    std::shared_ptr<Waiters> waiters_ = std::make_shared<Waiters>();
};

}  // namespace wendro
