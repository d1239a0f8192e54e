#pragma once

// The git commands of the worktree manager, over one injected run operation: queries that give
// trimmed output or nothing, checked commands that throw a ready message for the phone, the
// worktree list, the version, and the state files that tell whether a merge, rebase,
// cherry-pick, revert or bisect is under way. Every command runs with hooks switched off.

#include "WendroAgentCore/Worktrees/GitRunner.hpp"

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

    GitRun run;

    // baseArguments + arguments; errors of `run` itself pass through every operation.
    asio::awaitable<GitOutput> runBase(std::vector<std::string> arguments, std::string folder) const;
    // Trimmed output of a successful command; none for a failure or empty output.
    asio::awaitable<std::optional<std::string>> query(std::vector<std::string> arguments, std::string folder) const;
    // Trimmed output (may be empty); a failure is logged and thrown as
    // ConnectorError(failureText + "（git 退出码 N）") or the index.lock message.
    asio::awaitable<std::string> execute(std::vector<std::string> arguments, std::string folder,
                                         std::string failureText) const;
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
