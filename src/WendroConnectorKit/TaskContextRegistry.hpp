#pragma once

// Bearer tokens of the local tool service and the tasks they belong to, in
// memory only. A token may be issued before its task id is known and bound
// later.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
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

private:
    std::string issueLocked();
    bool bindLocked(const std::string& token, const std::string& taskId);
    void pruneLocked();

    mutable std::mutex mutex_;
    Generator generate_;
    std::map<std::string, std::optional<std::string>> taskByToken_;
    std::map<std::string, std::string> tokenByTask_;
    std::deque<std::string> order_;
};

}  // namespace wendro
