#pragma once

// The git commands of the worktree manager, over one injected run operation: queries that give
// trimmed output or nothing, checked commands that throw a ready message for the phone, the
// worktree list, the version, and the state files that tell whether a merge, rebase,
// cherry-pick, revert or bisect is under way. Every command runs with hooks switched off and the
// way of GitSafety: no filter, merge driver or other program the repository names ever runs.

#include "WendroAgentCore/Worktrees/GitRunner.hpp"
#include "WendroAgentCore/Worktrees/GitSafety.hpp"

#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct WorktreeGit {
    struct Checkout {
        std::string path;                   // as git prints it
        std::optional<std::string> branch;  // the full ref; none when detached or bare
        bool operator==(const Checkout&) const = default;
    };

    static const std::vector<std::string>& baseArguments();
    static const std::vector<std::string>& inProgressMarkers();
    static constexpr std::string_view indexLockMessage = "仓库正被别的 git 操作占用（index.lock），稍后再试";
    static constexpr std::string_view unsafeDriversMessage =
        "这个仓库配置了没法安全关掉的 git 过滤器或合并驱动（filter/merge），wendro 不在它里面用 worktree";

    GitRun run;

    // The drivers the configuration seen from `folder` names, or the failed query's output.
    struct ConfiguredDrivers {
        std::optional<GitSafety::Drivers> drivers;
        GitOutput failure;
    };
    asio::awaitable<ConfiguredDrivers> configuredDrivers(std::string folder) const;
    // baseArguments, GitSafety's options and overrides for the folder's configuration, then the
    // arguments; errors of `run` itself pass through every operation. A configuration whose
    // drivers cannot be switched off throws ConnectorError(unsafeDriversMessage).
    asio::awaitable<GitOutput> runBase(std::vector<std::string> arguments, std::string folder) const;
    // Trimmed output of a successful command; none for a failure or empty output.
    asio::awaitable<std::optional<std::string>> query(std::vector<std::string> arguments, std::string folder) const;
    // Trimmed output (may be empty); a failure is logged and thrown as
    // ConnectorError(failureText + "（git 退出码 N）") or the index.lock message.
    asio::awaitable<std::string> execute(std::vector<std::string> arguments, std::string folder, std::string failureText) const;
    asio::awaitable<std::vector<Checkout>> checkouts(std::string folder) const;

    static std::vector<Checkout> parseCheckouts(std::string_view porcelain);
    static std::vector<int> versionNumbers(std::string_view versionOutput);
    static bool isOperationInProgress(const std::string& gitDirectory);
    static bool isRebasingOrBisecting(const std::string& branch, const std::string& gitDirectory);
    static bool isBranchBusyElsewhere(const std::string& branch, const std::string& commonDirectory);
    static bool mentionsIndexLock(const GitOutput& output);
    // A file, folder or link at path (links not followed).
    static bool entryExists(const std::string& path);
    // One ERROR line: "git <first argument> 失败（N）：<standard error, private>".
    static void logFailure(const GitOutput& output, const std::vector<std::string>& arguments);
    // The message of a failed command: the index.lock text, or failureText with the exit status.
    static std::string failureMessage(const GitOutput& output, const std::string& failureText);
};

}  // namespace wendro
