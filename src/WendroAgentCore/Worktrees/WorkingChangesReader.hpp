#pragma once

// Reads the working changes of a task's folder with a fixed sequence of read-only git commands:
// the base (merge base with the worktree's base branch, HEAD, or the empty tree), the changed
// files with their counts and patches, and the untracked files as new files. Content filters
// that cannot be switched off make it refuse. It keeps no state.

#include "WendroProtocol/WorkingChanges.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/TaskStore/ManagedWorktree.hpp"
#include "WendroAgentCore/Worktrees/GitRunner.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct WorkingChangesReader {
    static constexpr std::string_view emptyTreeObject = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
    // A patch output beyond this is not used at all.
    static constexpr std::size_t maxDiffOutputBytes = 48u << 20;
    static const std::vector<std::string>& commonArguments();

    // 20 seconds, "读取改动超时", standard error not kept.
    static const GitRun& defaultRun();

    GitRun run;
    std::function<Clock::WallTime()> now;

    WorkingChangesReader(GitRun runValue, std::function<Clock::WallTime()> nowValue)
        : run(std::move(runValue)), now(std::move(nowValue)) {}

    // Throws ConnectorError ("这个目录不是 git 仓库", a git exit status, filters) or the run's errors.
    asio::awaitable<WorkingChanges> read(std::string directory, std::optional<ManagedWorktree> worktree) const;

    // commonArguments + arguments; an exit status other than 0 throws "读取改动失败（git 退出码 N）".
    static asio::awaitable<GitOutput> runChecked(std::vector<std::string> arguments, std::string folder, GitRun run);
};

}  // namespace wendro
