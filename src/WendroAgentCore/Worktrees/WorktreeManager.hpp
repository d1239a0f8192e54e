#pragma once

// Per-task git worktrees. A phone task that asks for one gets a fresh branch "wendro/<name>"
// checked out below ".claude/worktrees/" of its repository (which the repository's own exclude
// file then ignores); the manager records each worktree it made in "wendro-worktrees.json",
// finds the worktree of a folder, removes a worktree with its branch, and merges a worktree back
// into the branch it started from as one commit on top of it.

#include "WendroConnectorKit/Dispatch/HostServices.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroAgentCore/Worktrees/WorktreeGit.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace wendro {

class WorktreeManager final : public WorktreeManaging, public Actor, public std::enable_shared_from_this<WorktreeManager> {
public:
    static constexpr std::string_view worktreesFolder = ".claude/worktrees/";
    static constexpr std::string_view branchPrefix = "wendro/";
    static constexpr std::string_view excludeLine = "/.claude/worktrees/";
    static constexpr int nameAttempts = 8;
    static constexpr std::string_view untitledMessage = "Wendro 会话";

    struct Options {
        // None: nothing is read or written.
        std::optional<std::filesystem::path> archive{};
        std::map<std::string, std::string> extraEnvironment{};
        // None: git through the runner, 120 seconds, "git 操作超时".
        std::optional<GitRun> run{};
        // None: 32 bits from the secure generator for each name attempt.
        std::function<std::uint32_t()> randomBits{};
    };

    // Reads the archive and drops the entries whose folder has gone.
    static std::shared_ptr<WorktreeManager> make(const asio::any_io_executor& executor, Options options);
    WorktreeManager(const asio::any_io_executor& executor, Options options);

    asio::awaitable<std::optional<WorktreeCreation>> createWorktree(std::string folder) override;
    asio::awaitable<void> removeWorktree(ManagedWorktree worktree) override;
    asio::awaitable<std::optional<ManagedWorktree>> managedWorktree(std::string folder) override;
    // Throws ConnectorError with the text for the phone.
    asio::awaitable<WorktreeMergeOutcome> mergeWorktree(ManagedWorktree worktree, std::string title) override;

    // The records, sorted by path.
    asio::awaitable<std::vector<ManagedWorktree>> records();

private:
    using Self = std::shared_ptr<WorktreeManager>;
    static asio::awaitable<std::optional<WorktreeCreation>> createHere(Self self, std::string folder);
    static asio::awaitable<void> removeHere(Self self, ManagedWorktree worktree);
    static asio::awaitable<WorktreeMergeOutcome> mergeHere(Self self, ManagedWorktree worktree, std::string title);
    static asio::awaitable<WorktreeMergeOutcome> mergeSteps(Self self, ManagedWorktree worktree, std::string title);

    asio::awaitable<void> excludeWorktreesFolder(std::string repository, std::string commonDirectory) const;
    // A drawn name that neither a branch nor a folder of the repository uses yet.
    asio::awaitable<std::string> unusedName(std::string repository) const;
    // Adds the worktree on a new branch and checks it out; on failure neither stays behind.
    asio::awaitable<void> addWorktree(std::string repository, std::string commonDirectory, std::string path, std::string branch,
                                      std::string baseCommit) const;
    // Whether the worktree is gone; branch and record go with it.
    asio::awaitable<bool> removeWorktree(ManagedWorktree worktree, bool force);
    // Whether the folder is gone afterwards.
    asio::awaitable<bool> removeCheckout(ManagedWorktree worktree, bool force) const;
    asio::awaitable<std::optional<std::string>> makeMergeCommit(ManagedWorktree worktree, std::string target, std::string head,
                                                                std::string message) const;
    asio::awaitable<void> advanceTarget(std::string commit, ManagedWorktree worktree, std::string expected) const;
    // "-c" arguments naming the signing programs of the user's global configuration (git's
    // defaults where it has none), in place of any the repository names.
    asio::awaitable<std::vector<std::string>> globalSigningPrograms(std::string repository) const;
    // Refuses a base commit whose attributes ask for a filter the configuration says is required
    // (Git LFS): its files cannot be checked out without running that program. Any other filter
    // is switched off and the files come out as stored.
    asio::awaitable<void> refuseFilteredCheckout(std::string repository, std::string commonDirectory, std::string commit) const;

    void load();
    void save();
    std::string drawName() const;

    std::optional<std::filesystem::path> archive_;
    WorktreeGit git_;
    std::function<std::uint32_t()> randomBits_;
    std::map<std::string, ManagedWorktree> records_;  // by path
    std::set<std::string> busy_;                      // paths under removal or merge
};

}  // namespace wendro
