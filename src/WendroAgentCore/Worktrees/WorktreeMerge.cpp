// Merging a worktree back: everything the task did arrives on its base branch as one new commit
// on top of that branch, computed without a working tree (merge-tree), and the branch moves only
// if it still points where it pointed when the merge was computed.
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroAgentCore/Worktrees/WorkingChangesParsing.hpp"
#include "WendroAgentCore/Worktrees/WorktreeManager.hpp"

#include <map>

namespace wendro {

namespace {

constexpr std::string_view unresolvedMessage = "worktree 里还有没解决完的合并或 rebase，先让 agent 处理完";

std::string commitMessage(const std::string& title) {
    std::string message(UnicodeText::trimmed(title));
    return message.empty() ? std::string(WorktreeManager::untitledMessage) : message;
}

bool oldGit(const std::vector<int>& version) {
    return version.size() < 2 || version[0] < 2 || (version[0] == 2 && version[1] < 38);
}

std::string firstNonEmptyLine(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) return std::string(text.substr(start, end - start));
        start = end + 1;
    }
    return std::string();
}

}  // namespace

asio::awaitable<WorktreeMergeOutcome> WorktreeManager::mergeWorktree(ManagedWorktree worktree, std::string title) {
    co_return co_await onActor(mergeHere(shared_from_this(), std::move(worktree), std::move(title)));
}

asio::awaitable<WorktreeMergeOutcome> WorktreeManager::mergeHere(Self self, ManagedWorktree worktree, std::string title) {
    if (!WorktreeGit::entryExists(worktree.path)) throw ConnectorError("这个会话的 worktree 已经不在了");
    if (!self->busy_.insert(worktree.path).second) throw ConnectorError("这个 worktree 正在处理，请稍后");
    std::exception_ptr failure;
    WorktreeMergeOutcome outcome{};
    try {
        outcome = co_await mergeSteps(self, worktree, std::move(title));
    } catch (...) {
        failure = std::current_exception();
    }
    self->busy_.erase(worktree.path);
    if (failure) std::rethrow_exception(failure);
    co_return outcome;
}

asio::awaitable<WorktreeMergeOutcome> WorktreeManager::mergeSteps(Self self, ManagedWorktree worktree, std::string title) {
    const WorktreeGit& git = self->git_;
    const std::string& path = worktree.path;
    const std::string& base = worktree.baseBranch;

    const std::vector<std::string> versionArguments{"version"};
    auto version = co_await git.execute(versionArguments, worktree.repository, "读不了 git 版本");
    if (oldGit(WorktreeGit::versionNumbers(version))) {
        throw ConnectorError("这台电脑的 git 太旧了（需要 2.38 或更新），装新版 Xcode 命令行工具或 Homebrew 的 git 后再试");
    }
    const std::string message = commitMessage(title);
    const std::vector<std::string> gitDirArguments{"rev-parse", "--path-format=absolute", "--git-dir"};
    const std::string gitDirectory = co_await git.execute(gitDirArguments, path, "读不了 worktree 的 git 目录");
    const std::vector<std::string> unmergedArguments{"ls-files", "-u"};
    auto unmerged = co_await git.execute(unmergedArguments, path, "读不了 worktree 的状态");
    if (!unmerged.empty() || WorktreeGit::isOperationInProgress(gitDirectory)) {
        throw ConnectorError(std::string(unresolvedMessage));
    }
    const std::vector<std::string> symbolicHead{"symbolic-ref", "-q", "HEAD"};
    auto head = co_await git.query(symbolicHead, path);
    if (head != "refs/heads/" + worktree.branch) {
        throw ConnectorError("worktree 当前不在 " + worktree.branch + " 分支上，没法合并");
    }
    const std::vector<std::string> statusArguments{"status", "--porcelain", "--untracked-files=all"};
    auto status = co_await git.execute(statusArguments, path, "读不了 worktree 的状态");
    if (!status.empty()) {
        const std::vector<std::string> stageAll{"add", "-A"};
        co_await git.execute(stageAll, path, "暂存 worktree 的改动失败");
        const std::vector<std::string> commitArguments{"-c",   "commit.gpgsign=false", "commit", "-q", "--no-verify", "-m",
                                                       message};
        co_await git.execute(commitArguments, path, "提交 worktree 里的改动失败：这台电脑的 git 可能没设置用户名和邮箱");
    }
    const std::vector<std::string> targetArguments{"rev-parse", "--verify", "-q", "refs/heads/" + base + "^{commit}"};
    auto target = co_await git.query(targetArguments, worktree.repository);
    if (!target) throw ConnectorError("分支 " + base + " 已经不在了，没法合并");
    const std::vector<std::string> headArguments{"rev-parse", "HEAD"};
    const std::string worktreeHead = co_await git.execute(headArguments, path, "读不了 worktree 的提交");
    const std::vector<std::string> mergeBaseArguments{"merge-base", *target, worktreeHead};
    const std::string mergeBase = co_await git.execute(mergeBaseArguments, worktree.repository,
                                                       "找不到和 " + base + " 共同的起点");
    if (mergeBase != worktreeHead) {
        auto commit = co_await self->makeMergeCommit(worktree, *target, worktreeHead, message);
        if (commit) co_await self->advanceTarget(*commit, worktree, *target);
    }
    // Not forced: what the agent wrote after the commit above is never thrown away.
    const bool removed = co_await self->removeWorktree(worktree, false);
    co_return removed ? WorktreeMergeOutcome::merged : WorktreeMergeOutcome::mergedButKept;
}

asio::awaitable<std::optional<std::string>> WorktreeManager::makeMergeCommit(ManagedWorktree worktree, std::string target,
                                                                             std::string head, std::string message) const {
    const std::string& base = worktree.baseBranch;
    const std::vector<std::string> mergeArguments{"merge-tree", "--write-tree", target, head};
    auto merged = co_await git_.runBase(mergeArguments, worktree.repository);
    if (merged.status == 1) throw ConnectorError("和 " + base + " 的最新代码有冲突，可以让 agent 先把它合进来");
    if (merged.status != 0) {
        WorktreeGit::logFailure(merged, mergeArguments);
        throw ConnectorError(WorktreeGit::mentionsIndexLock(merged)
                                 ? std::string(WorktreeGit::indexLockMessage)
                                 : "算合并结果失败（git 退出码 " + std::to_string(merged.status) + "）");
    }
    const std::string tree = firstNonEmptyLine(utf8Replacing(merged.standardOutput));
    if (tree.empty()) throw ConnectorError("算合并结果失败：git 没给出结果");

    const std::vector<std::string> targetTreeArguments{"rev-parse", target + "^{tree}"};
    auto targetTree = co_await git_.query(targetTreeArguments, worktree.repository);
    if (targetTree == tree) co_return std::nullopt;  // the target has all of it already

    // Whether to sign, and with which program, is the user's choice, never the repository's.
    const std::vector<std::string> signingArguments{"config", "--global", "--bool", "commit.gpgsign"};
    auto signing = co_await git_.query(signingArguments, worktree.repository);
    const bool signs = signing == "true";
    std::vector<std::string> commitArguments{"-c", "commit.gpgsign=false"};
    if (signs) {
        const auto programs = co_await globalSigningPrograms(worktree.repository);
        commitArguments.insert(commitArguments.end(), programs.begin(), programs.end());
    }
    commitArguments.insert(commitArguments.end(), {"commit-tree", tree, "-p", target});
    if (signs) commitArguments.emplace_back("-S");
    commitArguments.emplace_back("-m");
    commitArguments.push_back(message);
    auto commit = co_await git_.runBase(commitArguments, worktree.repository);
    if (commit.status != 0) {
        WorktreeGit::logFailure(commit, commitArguments);
        if (WorktreeGit::mentionsIndexLock(commit)) throw ConnectorError(std::string(WorktreeGit::indexLockMessage));
        throw ConnectorError(signs ? "生成合并提交失败：电脑上可能需要确认 git 签名"
                                   : "生成合并提交失败：这台电脑的 git 可能没设置用户名和邮箱");
    }
    co_return std::string(UnicodeText::trimmed(utf8Replacing(commit.standardOutput)));
}

asio::awaitable<std::vector<std::string>> WorktreeManager::globalSigningPrograms(std::string repository) const {
    const std::vector<std::string> query{"config", "--global", "-z", "--get-regexp", "^gpg\\."};
    auto output = co_await git_.runBase(query, repository);
    std::map<std::string, std::string> global;
    if (output.status == 0) {
        for (const auto& record : WorkingChangesParsing::splitNulRecords(output.standardOutput)) {
            const auto newline = record.find('\n');
            if (newline != std::string::npos) global.emplace(record.substr(0, newline), record.substr(newline + 1));
        }
    }
    const auto chosen = [&](const std::string& key, const std::string& fallback) {
        auto found = global.find(key);
        return found == global.end() ? fallback : found->second;
    };
    const std::string program = chosen("gpg.program", "gpg");
    // A key command nobody set globally fails the signing, as it does without one.
    const std::vector<std::pair<std::string, std::string>> settings{
        {"gpg.format", chosen("gpg.format", "openpgp")},
        {"gpg.program", program},
        {"gpg.openpgp.program", chosen("gpg.openpgp.program", program)},
        {"gpg.x509.program", chosen("gpg.x509.program", "gpgsm")},
        {"gpg.ssh.program", chosen("gpg.ssh.program", "ssh-keygen")},
        {"gpg.ssh.defaultKeyCommand", chosen("gpg.ssh.defaultkeycommand", "false")}};
    std::vector<std::string> arguments;
    for (const auto& [key, value] : settings) arguments.insert(arguments.end(), {"-c", key + "=" + value});
    co_return arguments;
}

asio::awaitable<void> WorktreeManager::advanceTarget(std::string commit, ManagedWorktree worktree, std::string expected) const {
    const std::string& base = worktree.baseBranch;
    const std::string ref = "refs/heads/" + base;
    const auto checkouts = co_await git_.checkouts(worktree.repository);
    const auto holder = std::find_if(checkouts.begin(), checkouts.end(),
                                     [&](const WorktreeGit::Checkout& checkout) { return checkout.branch == ref; });
    if (holder != checkouts.end()) {
        const std::string folder = holder->path;
        const std::vector<std::string> holderGitDir{"rev-parse", "--path-format=absolute", "--git-dir"};
        const std::string gitDirectory = co_await git_.execute(holderGitDir, folder, "读不了 " + base + " 所在目录的 git 目录");
        if (WorktreeGit::isOperationInProgress(gitDirectory)) {
            throw ConnectorError("电脑上 " + base + " 所在的目录正在合并或 rebase，先在电脑上处理完");
        }
        // Never stashed: local changes in the way stop the merge instead. A signature check that
        // the configuration asks for runs the user's signing program, never the repository's.
        const std::vector<std::string> mergeArguments{"merge", "--ff-only", "--no-autostash", "-q", commit};
        std::vector<std::string> pinned = co_await globalSigningPrograms(worktree.repository);
        pinned.insert(pinned.end(), mergeArguments.begin(), mergeArguments.end());
        auto moved = co_await git_.runBase(std::move(pinned), folder);
        if (moved.status == 0) co_return;
        const std::vector<std::string> branchNow{"rev-parse", "--verify", "-q", ref + "^{commit}"};
        auto now = co_await git_.query(branchNow, worktree.repository);
        if (now != expected) throw ConnectorError("分支 " + base + " 刚刚有了新提交，请再试一次");
        WorktreeGit::logFailure(moved, mergeArguments);
        if (WorktreeGit::mentionsIndexLock(moved)) throw ConnectorError(std::string(WorktreeGit::indexLockMessage));
        const std::string said(UnicodeText::trimmed(utf8Replacing(moved.standardError)));
        if (said.find("would be overwritten by merge") != std::string::npos)
            throw ConnectorError("电脑上 " + base + " 有未提交的改动和这次合并冲突，先在电脑上处理一下");
        // Any other cause (a signature the configuration asks for, ...) is git's to say.
        throw ConnectorError(said.empty()
                                 ? "电脑上 " + base + " 没能快进到合并结果（git 退出码 " + std::to_string(moved.status) + "）"
                                 : "电脑上 " + base + " 没能快进到合并结果，git 说：" + said,
                             true);
    }
    const std::vector<std::string> commonDirArguments{"rev-parse", "--path-format=absolute", "--git-common-dir"};
    const std::string common = co_await git_.execute(commonDirArguments, worktree.repository, "读不了仓库的 git 目录");
    if (WorktreeGit::isBranchBusyElsewhere(base, common)) {
        throw ConnectorError("分支 " + base + " 正在别处 rebase 或 bisect，先在电脑上处理完");
    }
    // Compare-and-swap: the branch moves only from the commit the merge was made on.
    const std::vector<std::string> updateArguments{"update-ref", "-m",   "wendro: merge " + worktree.branch,
                                                   ref,          commit, expected};
    auto updated = co_await git_.runBase(updateArguments, worktree.repository);
    if (updated.status == 0) co_return;
    WorktreeGit::logFailure(updated, updateArguments);
    throw ConnectorError(WorktreeGit::mentionsIndexLock(updated) ? std::string(WorktreeGit::indexLockMessage)
                                                                 : "分支 " + base + " 刚刚有了新提交，请再试一次");
}

}  // namespace wendro
