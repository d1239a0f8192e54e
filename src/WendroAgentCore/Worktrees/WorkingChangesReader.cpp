#include "WendroAgentCore/Worktrees/WorkingChangesReader.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroAgentCore/Worktrees/WorkingChangesParsing.hpp"

#include <algorithm>
#include <set>

namespace wendro {

namespace {

std::vector<std::string> withCommon(std::vector<std::string> arguments) {
    std::vector<std::string> all = WorkingChangesReader::commonArguments();
    all.insert(all.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
    return all;
}

std::string trimmedOutput(const GitOutput& output) {
    return std::string(UnicodeText::trimmed(utf8Replacing(output.standardOutput)));
}

ConnectorError exitStatusError(std::int32_t status) {
    return ConnectorError("读取改动失败（git 退出码 " + std::to_string(status) + "）");
}

std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace

const std::vector<std::string>& WorkingChangesReader::commonArguments() {
    static const std::vector<std::string> arguments{"-c", "core.fsmonitor=false", "-c", "core.quotePath=false",
                                                    "-c", "diff.external=",       "-c", "color.ui=false",
                                                    "-c", "core.pager=cat"};
    return arguments;
}

const GitRun& WorkingChangesReader::defaultRun() {
    static const GitRun run = GitRunner::make(GitRunOptions{.completesSearchPath = false,
                                                            .extraEnvironment = {},
                                                            .capturesStandardError = false,
                                                            .timeout = std::chrono::duration<double>(20.0),
                                                            .timeoutMessage = "读取改动超时"});
    return run;
}

asio::awaitable<GitOutput> WorkingChangesReader::runChecked(std::vector<std::string> arguments, std::string folder,
                                                            GitRun run) {
    GitOutput output = co_await run(withCommon(std::move(arguments)), std::move(folder));
    if (output.status != 0) throw exitStatusError(output.status);
    co_return output;
}

asio::awaitable<WorkingChanges> WorkingChangesReader::read(std::string directory,
                                                           std::optional<ManagedWorktree> worktree) const {
    const GitRun gitRun = run;  // the value may not outlive the first suspension
    const auto nowFunction = now;
    const std::vector<std::string> insideWorkTree{"rev-parse", "--is-inside-work-tree"};
    auto inside = co_await gitRun(withCommon(insideWorkTree), directory);
    if (inside.status != 0 || trimmedOutput(inside) != "true") throw ConnectorError("这个目录不是 git 仓库");

    std::optional<std::string> branch;
    const std::vector<std::string> branchName{"symbolic-ref", "--short", "-q", "HEAD"};
    auto symbolic = co_await gitRun(withCommon(branchName), directory);
    if (symbolic.status == 0) {
        auto name = trimmedOutput(symbolic);
        if (!name.empty()) branch = std::move(name);
    }
    const std::vector<std::string> headCommit{"rev-parse", "--verify", "-q", "HEAD^{commit}"};
    auto head = co_await gitRun(withCommon(headCommit), directory);
    const bool headExists = head.status == 0;

    std::string base = headExists ? "HEAD" : std::string(emptyTreeObject);
    std::optional<std::string> mergeTarget;
    if (worktree && headExists) {
        const std::vector<std::string> mergeBaseArguments{"merge-base", "refs/heads/" + worktree->baseBranch, "HEAD"};
        auto mergeBase = co_await gitRun(withCommon(mergeBaseArguments), directory);
        auto commit = trimmedOutput(mergeBase);
        if (mergeBase.status == 0 && !commit.empty()) {
            base = std::move(commit);
            mergeTarget = worktree->baseBranch;
        } else if (!worktree->baseCommit.empty()) {
            base = worktree->baseCommit;
        }
    }

    const std::vector<std::string> filterConfig{"config", "-z", "--get-regexp", "^filter\\."};
    auto filters = co_await gitRun(withCommon(filterConfig), directory);
    if (filters.status != 0 && filters.status != 1) throw exitStatusError(filters.status);
    auto overrides = WorkingChangesParsing::filterOverrides(filters.standardOutput);
    if (!overrides) throw ConnectorError("这个仓库配置了没法安全关掉的 git 过滤器（filter），不读改动");

    const std::vector<std::string> diff = concat(*overrides, {"diff", base, "-M", "--relative", "--no-color", "--no-ext-diff",
                                                              "--no-textconv", "--ignore-submodules=all"});
    const std::vector<std::string> numstatArguments{"--numstat", "-z", "--", "."};
    auto numstat = co_await runChecked(concat(diff, numstatArguments), directory, gitRun);
    const std::vector<std::string> nameStatusArguments{"--name-status", "-z", "--", "."};
    auto nameStatus = co_await runChecked(concat(diff, nameStatusArguments), directory, gitRun);
    auto files = WorkingChangesParsing::parseChangedFiles(numstat.standardOutput, nameStatus.standardOutput);

    if (!files.empty()) {
        std::optional<GitOutput> patches;
        try {
            const std::vector<std::string> patchArguments{"-U3", "--", "."};
            patches = co_await gitRun(withCommon(concat(diff, patchArguments)), directory);
        } catch (...) {
            patches.reset();  // a review without patches is still a review
        }
        if (patches && patches->status == 0 && patches->standardOutput.size() <= maxDiffOutputBytes) {
            WorkingChangesParsing::attachPatches(utf8Replacing(patches->standardOutput), files);
        }
    }

    const std::vector<std::string> untrackedArguments{"ls-files", "--others", "--exclude-standard", "-z", "--", "."};
    auto untracked = co_await runChecked(untrackedArguments, directory, gitRun);
    std::set<std::string> tracked;
    for (const auto& file : files) tracked.insert(file.path);
    for (const auto& path : WorkingChangesParsing::splitNulRecords(untracked.standardOutput)) {
        if (!tracked.contains(path)) files.push_back(WorkingChangesParsing::renderUntracked(path, directory));
    }

    // std::string compares as unsigned bytes, shorter first on a common prefix.
    std::stable_sort(files.begin(), files.end(), [](const ChangedFile& a, const ChangedFile& b) { return a.path < b.path; });
    const auto total = static_cast<std::int64_t>(files.size());
    if (files.size() > WorkingChanges::maxFiles) files.resize(WorkingChanges::maxFiles);
    files = WorkingChangesParsing::applyPatchBudget(std::move(files));
    co_return WorkingChanges(std::move(directory), std::move(branch), ProtocolJSON::timestamp(nowFunction()), std::move(files),
                             total, std::move(mergeTarget));
}

}  // namespace wendro
