#pragma once

// Which children of a listed folder git sees as added, deleted, modified, conflicted or
// untracked. A convenience for the phone's listing: every failure, refusal or slow git simply
// gives no marks. At most two computations run in the whole process; others get none at once.

#include "WendroAgentCore/Worktrees/GitRunner.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace wendro {

class WorkspaceGitMarks {
public:
    struct Result {
        std::string repoRoot;
        std::map<std::string, std::string> marks;  // child name → "A", "D", "M", "U" or "?"
        bool operator==(const Result&) const = default;
    };

    class Limiter {
    public:
        explicit Limiter(std::int64_t maximum) : maximum_(maximum) {}
        static std::shared_ptr<Limiter> shared();
        bool take();
        void give();
        std::int64_t running() const;

    private:
        mutable std::mutex mutex_;
        const std::int64_t maximum_;
        std::int64_t running_ = 0;
    };

    // 2 s per run, no lazy fetch.
    static GitRun defaultGitRun();

    WorkspaceGitMarks(GitRun run, std::string home, std::shared_ptr<Limiter> limiter = Limiter::shared())
        : run_(std::move(run)), home_(std::move(home)), limiter_(std::move(limiter)) {}

    // `directory` resolved and absolute. Never fails.
    asio::awaitable<std::optional<Result>> marks(std::string directory) const;

    static std::string markForStatus(std::string_view status);
    static std::map<std::string, std::string> childMarks(const std::map<std::string, std::string>& paths,
                                                         std::string_view prefix);

private:
    asio::awaitable<std::optional<Result>> compute(const std::string& directory) const;

    GitRun run_;
    std::string home_;
    std::shared_ptr<Limiter> limiter_;
};

}  // namespace wendro
