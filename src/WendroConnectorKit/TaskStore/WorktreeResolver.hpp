#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

// Maps a session folder inside a linked git worktree to the matching folder of its
// main checkout. One shared instance; safe to call from any thread.
class WorktreeResolver {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::chrono::seconds missRetryInterval{60};
    static constexpr std::size_t knownLimit = 1000;
    static constexpr std::string_view claudeWorktreesMarker = "/.claude/worktrees/";

    struct Resolution {
        std::string root;
        // Found only by the folder's name (its worktree is gone): good enough to file
        // the task under a project, never to inherit that project's automatic approval.
        bool byNameOnly = false;
        bool operator==(const Resolution&) const = default;
    };

    static std::filesystem::path defaultArchiveURL(const std::filesystem::path& dataFolder);
    // worktrees.json in the host's data folder.
    static std::filesystem::path defaultArchiveURL();

    WorktreeResolver(std::optional<std::filesystem::path> archiveURL, Clock now);
    static std::shared_ptr<WorktreeResolver> load(std::optional<std::filesystem::path> archiveURL, Clock now);

    WorktreeResolver(const WorktreeResolver&) = delete;
    WorktreeResolver& operator=(const WorktreeResolver&) = delete;

    std::optional<std::string> root(std::string_view folder);
    std::optional<Resolution> resolve(std::string_view folder);

private:
    struct Miss {
        std::chrono::system_clock::time_point retryAt;
        bool exists = false;
    };

    void loadArchive();
    void save();
    void noteCandidate(std::string_view path);
    std::optional<std::string> fallback(const std::string& key) const;
    std::optional<std::string> gitWalk(const std::string& key, std::size_t levels) const;

    std::mutex lock_;
    std::optional<std::filesystem::path> archiveURL_;
    Clock now_;
    std::map<std::string, std::string> known_;
    std::vector<std::string> order_;
    std::map<std::string, Miss> misses_;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> candidates_;
};

}  // namespace wendro
