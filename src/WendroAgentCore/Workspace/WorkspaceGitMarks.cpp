#include "WendroAgentCore/Workspace/WorkspaceGitMarks.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroAgentCore/Worktrees/GitSafety.hpp"
#include "WendroAgentCore/Worktrees/WorkingChangesParsing.hpp"

#include <set>

namespace wendro {

namespace {

using Arguments = std::vector<std::string>;

const Arguments statusOptions{"--literal-pathspecs", "-c", "diff.autoRefreshIndex=false"};
const Arguments diffOptions{"--no-ext-diff", "--no-textconv", "--ignore-submodules=all"};

Arguments joined(std::initializer_list<const Arguments*> parts) {
    Arguments out;
    for (const auto* part : parts) out.insert(out.end(), part->begin(), part->end());
    return out;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string canonical(const std::string& path) { return withoutTrailingSlashes(PlatformPath::realPath(path).value_or(path)); }

bool within(const std::string& path, const std::string& top) {
    if (path == top) return true;
    if (top == "/") return path.starts_with("/");
    return path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/';
}

std::vector<std::string> records(const std::string& output) {
    std::vector<std::string> out;
    for (auto& piece : WorkingChangesParsing::splitNulRecords(output)) out.push_back(utf8Replacing(piece));
    return out;
}

}  // namespace

std::shared_ptr<WorkspaceGitMarks::Limiter> WorkspaceGitMarks::Limiter::shared() {
    static const auto limiter = std::make_shared<Limiter>(2);
    return limiter;
}

bool WorkspaceGitMarks::Limiter::take() {
    std::lock_guard lock(mutex_);
    if (running_ >= maximum_) return false;
    ++running_;
    return true;
}

void WorkspaceGitMarks::Limiter::give() {
    std::lock_guard lock(mutex_);
    --running_;
}

std::int64_t WorkspaceGitMarks::Limiter::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

GitRun WorkspaceGitMarks::defaultGitRun() {
    static const GitRun run = GitRunner::make(GitRunOptions{
        .extraEnvironment = {{"GIT_NO_LAZY_FETCH", "1"}},
        .timeout = std::chrono::duration<double>(2.0),
        .timeoutMessage = "读取 git 状态超时",
    });
    return run;
}

std::string WorkspaceGitMarks::markForStatus(std::string_view status) {
    if (status.empty()) return "M";
    switch (status.front()) {
    case 'A': return "A";
    case 'D': return "D";
    case 'U': return "U";
    default: return "M";
    }
}

std::map<std::string, std::string> WorkspaceGitMarks::childMarks(const std::map<std::string, std::string>& paths,
                                                                 std::string_view prefix) {
    std::map<std::string, std::string> direct;
    std::set<std::string> changedDirectories, conflictedDirectories;
    for (const auto& [path, mark] : paths) {
        if (!path.starts_with(prefix)) continue;
        const std::string rest = path.substr(prefix.size());
        const auto slash = rest.find('/');
        std::string name;
        if (slash == std::string::npos) {
            name = rest;
            direct[name] = mark;
        } else if (slash == rest.size() - 1) {
            name = rest.substr(0, slash);
            direct[name] = mark;
        } else {
            name = rest.substr(0, slash);
            changedDirectories.insert(name);
        }
        if (mark == "U") conflictedDirectories.insert(name);
    }
    std::map<std::string, std::string> out;
    auto place = [&](const std::string& name) {
        if (conflictedDirectories.contains(name)) out[name] = "U";
        else if (auto found = direct.find(name); found != direct.end()) out[name] = found->second;
        else out[name] = "M";
    };
    for (const auto& [name, mark] : direct) place(name);
    for (const auto& name : changedDirectories) place(name);
    return out;
}

asio::awaitable<std::optional<WorkspaceGitMarks::Result>> WorkspaceGitMarks::marks(std::string directory) const {
    if (!limiter_->take()) co_return std::nullopt;
    std::optional<Result> result;
    try {
        result = co_await compute(directory);
    } catch (...) {
        result.reset();
    }
    limiter_->give();
    co_return result;
}

// The runs go one after another: each waits on a thread of its own, and these are short.
asio::awaitable<std::optional<WorkspaceGitMarks::Result>> WorkspaceGitMarks::compute(const std::string& directory) const {
    const Arguments topLevelQuery{"rev-parse", "--show-toplevel", "--show-prefix"};
    const Arguments& baseOptions = GitSafety::commonOptions();
    const Arguments topArguments = joined({&baseOptions, &topLevelQuery});
    const Arguments filterArguments = joined({&baseOptions, &GitSafety::driverQuery()});
    GitOutput top = co_await run_(topArguments, directory);
    GitOutput filters = co_await run_(filterArguments, directory);
    if (top.status != 0 || static_cast<std::uint32_t>(filters.status) > 1) co_return std::nullopt;

    const std::string topText = utf8Replacing(top.standardOutput);
    std::vector<std::string> pieces;
    for (std::size_t start = 0;;) {
        const auto newline = topText.find('\n', start);
        pieces.push_back(topText.substr(start, newline == std::string::npos ? std::string::npos : newline - start));
        if (newline == std::string::npos) break;
        start = newline + 1;
    }
    if (pieces.empty() || pieces[0].empty()) co_return std::nullopt;
    const std::string topLevel = pieces[0];
    const std::string prefix = pieces.size() > 1 ? pieces[1] : std::string();

    const std::string canonicalTop = canonical(topLevel);
    if (!within(canonical(directory), canonicalTop)) co_return std::nullopt;
    const std::string plainTop = withoutTrailingSlashes(topLevel);
    if (plainTop == "/") co_return std::nullopt;
    if (!home_.empty()) {
        std::vector<std::string> homes{withoutTrailingSlashes(home_)};
        if (auto real = PlatformPath::realPath(home_)) homes.push_back(withoutTrailingSlashes(*real));
        for (const auto& home : homes)
            if (home == plainTop || within(home, plainTop)) co_return std::nullopt;
    }

    const auto drivers = GitSafety::drivers(filters.standardOutput);
    if (!drivers) co_return std::nullopt;
    const std::optional<Arguments> overrides = GitSafety::overrides(*drivers);
    Arguments pathspec;
    if (!prefix.empty()) pathspec = {"--", prefix};

    const Arguments changeQuery{"diff", "HEAD", "--name-status", "-z", "--no-renames"};
    const Arguments listingOptions{"--literal-pathspecs"};
    const Arguments untrackedQuery{"ls-files", "--others", "--exclude-standard", "--directory", "--no-empty-directory", "-z"};
    const Arguments conflictQuery{"diff", "--name-only", "--diff-filter=U", "-z"};
    const Arguments changeArguments = joined(
        {&statusOptions, &*overrides, &baseOptions, &changeQuery, &diffOptions, &pathspec});
    const Arguments untrackedArguments = joined({&listingOptions, &baseOptions, &untrackedQuery, &pathspec});
    const Arguments conflictArguments = joined(
        {&statusOptions, &*overrides, &baseOptions, &conflictQuery, &diffOptions, &pathspec});
    GitOutput changes = co_await run_(changeArguments, topLevel);
    GitOutput untracked = co_await run_(untrackedArguments, topLevel);
    GitOutput conflicts = co_await run_(conflictArguments, topLevel);

    std::map<std::string, std::string> paths;
    if (changes.status == 0) {
        const auto pairs = records(changes.standardOutput);
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) paths[pairs[i + 1]] = markForStatus(pairs[i]);
    }
    if (untracked.status == 0)
        for (const auto& path : records(untracked.standardOutput)) paths[path] = "?";
    if (conflicts.status == 0)
        for (const auto& path : records(conflicts.standardOutput)) paths[path] = "U";
    co_return Result{topLevel, childMarks(paths, prefix)};
}

}  // namespace wendro
