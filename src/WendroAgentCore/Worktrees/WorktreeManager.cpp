#include "WendroAgentCore/Worktrees/WorktreeManager.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::worktrees); }

struct WorktreeArchive {
    std::int64_t version = 1;
    std::vector<ManagedWorktree> worktrees{};

    void toJSON(Encoder& e) const {
        e.field("version", version);
        e.field("worktrees", worktrees);
    }
    static WorktreeArchive fromJSON(const Decoder& d) {
        WorktreeArchive r;
        d.required("version", r.version);
        d.required("worktrees", r.worktrees);
        return r;
    }
};

// F equal to T or below it.
bool atOrBelow(const std::string& folder, const std::string& top) {
    return folder == top || PlatformPath::isInside(folder, top);
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string withoutLastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::uint32_t secureRandomBits() {
    std::array<std::uint8_t, 8> bytes{};
    Crypto::randomBytes(bytes);
    // The low 32 bits of the eight bytes read as a little-endian number.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

WorktreeManager::WorktreeManager(const asio::any_io_executor& executor, Options options)
    : Actor(executor), archive_(std::move(options.archive)),
      randomBits_(options.randomBits ? std::move(options.randomBits) : secureRandomBits) {
    if (options.run) {
        git_.run = std::move(*options.run);
    } else {
        git_.run = GitRunner::make(GitRunOptions{.completesSearchPath = true,
                                                 .extraEnvironment = std::move(options.extraEnvironment),
                                                 .capturesStandardError = true,
                                                 .timeout = std::chrono::duration<double>(120.0),
                                                 .timeoutMessage = "git 操作超时"});
    }
    load();
}

std::shared_ptr<WorktreeManager> WorktreeManager::make(const asio::any_io_executor& executor, Options options) {
    return std::make_shared<WorktreeManager>(executor, std::move(options));
}

// ---------------------------------------------------------------------------------------------
// The archive

void WorktreeManager::load() {
    if (!archive_) return;
    auto bytes = AtomicFile::read(*archive_);
    if (!bytes) return;
    WorktreeArchive archive;
    try {
        archive = ProtocolJSON::decode<WorktreeArchive>(*bytes);
    } catch (...) {
        return;  // a file that does not decode as a whole starts empty
    }
    bool dropped = false;
    for (auto& record : archive.worktrees) {
        if (!WorktreeGit::entryExists(record.path)) {
            dropped = true;
            continue;
        }
        std::string key = record.path;
        records_.insert_or_assign(std::move(key), std::move(record));
    }
    if (dropped) save();
}

void WorktreeManager::save() {
    if (!archive_) return;
    try {
        std::filesystem::create_directories(archive_->parent_path());
        WorktreeArchive archive;
        for (const auto& [path, record] : records_) archive.worktrees.push_back(record);  // the map keeps path order
        AtomicFile::write(*archive_, ProtocolJSON::encode(archive));
    } catch (const std::exception& error) {
        log().error("写 wendro-worktrees.json 失败：", logPublic(describeException(error)));
    }
}

asio::awaitable<std::vector<ManagedWorktree>> WorktreeManager::records() {
    auto body = [](Self self) -> asio::awaitable<std::vector<ManagedWorktree>> {
        std::vector<ManagedWorktree> all;
        for (const auto& [path, record] : self->records_) all.push_back(record);
        co_return all;
    };
    co_return co_await onActor(body(shared_from_this()));
}

// ---------------------------------------------------------------------------------------------
// Creation

std::string WorktreeManager::drawName() const {
    char name[16];
    std::snprintf(name, sizeof name, "%06x", static_cast<unsigned>(randomBits_() >> 8));
    return name;
}

asio::awaitable<std::optional<WorktreeCreation>> WorktreeManager::createWorktree(std::string folder) {
    co_return co_await onActor(createHere(shared_from_this(), std::move(folder)));
}

asio::awaitable<std::optional<WorktreeCreation>> WorktreeManager::createHere(Self self, std::string folder) {
    const WorktreeGit& git = self->git_;
    auto resolvedFolder = PlatformPath::realPath(folder);
    if (!resolvedFolder) co_return std::nullopt;
    const std::string F = *resolvedFolder;

    const std::vector<std::string> toplevel{"rev-parse", "--show-toplevel"};
    auto top = co_await git.query(toplevel, F);
    if (!top) co_return std::nullopt;
    auto resolvedTop = PlatformPath::realPath(*top);
    if (!resolvedTop || !atOrBelow(F, *resolvedTop)) co_return std::nullopt;
    const std::string T = *resolvedTop;

    const std::vector<std::string> commonDir{"rev-parse", "--path-format=absolute", "--git-common-dir"};
    auto common = co_await git.query(commonDir, F);
    if (!common) co_return std::nullopt;
    auto resolvedCommon = PlatformPath::realPath(*common);
    // A git directory of another name (a submodule's) is left alone.
    if (!resolvedCommon || lastComponent(*resolvedCommon) != ".git") co_return std::nullopt;
    const std::string C = *resolvedCommon;
    const std::string R = withoutLastComponent(C);

    const std::vector<std::string> symbolicHead{"symbolic-ref", "-q", "HEAD"};
    auto head = co_await git.query(symbolicHead, F);
    if (!head || !head->starts_with("refs/heads/")) co_return std::nullopt;
    const std::string baseBranch = head->substr(11);
    const std::vector<std::string> headCommit{"rev-parse", "--verify", "-q", "HEAD^{commit}"};
    auto baseCommit = co_await git.query(headCommit, F);
    if (!baseCommit) co_return std::nullopt;
    co_await self->refuseFilteredCheckout(R, C, *baseCommit);

    const std::string name = co_await self->unusedName(R);
    const std::string P = PlatformPath::join(R, std::string(worktreesFolder) + name);
    const std::string branch = std::string(branchPrefix) + name;
    co_await self->excludeWorktreesFolder(R, C);

    std::error_code made;
    std::filesystem::create_directories(PlatformPath::join(R, ".claude/worktrees"), made);
    if (made) throw ConnectorError("建不了 .claude/worktrees 目录：" + made.message(), true);

    co_await self->addWorktree(R, C, P, branch, *baseCommit);

    const std::string W = PlatformPath::realPath(P).value_or(P);
    ManagedWorktree record{W, R, branch, baseBranch, *baseCommit};
    const std::string working = W + F.substr(T.size());
    if (PlatformPath::isDirectory(working)) {
        self->records_.insert_or_assign(W, record);
        self->save();
        co_return WorktreeCreation{working, record};
    }
    log().info("新 worktree 里没有项目所在的子目录（没被 git 跟踪），不用 worktree");
    co_await self->removeWorktree(record, true);
    co_return std::nullopt;
}

asio::awaitable<std::string> WorktreeManager::unusedName(std::string repository) const {
    for (int attempt = 1;; ++attempt) {
        std::string name = drawName();
        const std::vector<std::string> branchCheck{"rev-parse", "--verify", "-q",
                                                   "refs/heads/" + std::string(branchPrefix) + name};
        const bool taken = co_await git_.query(branchCheck, repository) ||
                           WorktreeGit::entryExists(PlatformPath::join(repository, std::string(worktreesFolder) + name));
        if (!taken) co_return name;
        if (attempt == nameAttempts) throw ConnectorError("没能给 worktree 取到不重名的名字，请再试一次");
    }
}

asio::awaitable<void> WorktreeManager::addWorktree(std::string repository, std::string commonDirectory, std::string path,
                                                   std::string branch, std::string baseCommit) const {
    std::exception_ptr addError;
    try {
        // Added empty and checked out from inside: configuration that only a worktree or one of
        // our branches includes can name filters for that checkout, and only the driver query run
        // in the worktree sees them to switch them off.
        const std::vector<std::string> addArguments{"worktree", "add", "-q", "--no-checkout", "-b", branch, path, baseCommit};
        co_await git_.execute(addArguments, repository, "建 worktree 失败");
        co_await refuseFilteredCheckout(path, commonDirectory, baseCommit);
        const std::vector<std::string> checkoutArguments{"reset", "-q", "--hard", "--no-recurse-submodules"};
        co_await git_.execute(checkoutArguments, path, "建 worktree 失败");
    } catch (...) {
        addError = std::current_exception();
    }
    if (addError) {
        // Neither a half-made worktree nor the new branch stays behind.
        const std::vector<std::vector<std::string>> cleanUp{{"worktree", "remove", "--force", path},
                                                            {"worktree", "prune"},
                                                            {"update-ref", "-d", "refs/heads/" + branch, baseCommit}};
        for (const auto& arguments : cleanUp) {
            try {
                co_await git_.runBase(arguments, repository);
            } catch (...) {
            }
        }
        std::rethrow_exception(addError);
    }
}

asio::awaitable<void> WorktreeManager::refuseFilteredCheckout(std::string repository, std::string commonDirectory,
                                                              std::string commit) const {
    auto configured = co_await git_.configuredDrivers(repository);
    if (!configured.drivers || configured.drivers->required.empty()) co_return;
    // Every .gitattributes of the commit (read from its objects: nothing is checked out for it),
    // and the repository's own attributes file.
    const std::vector<std::string> attributesQuery{"grep",    "-I",   "-h", "-e",
                                                   "filter=", commit, "--", ":(glob)**/.gitattributes"};
    auto found = co_await git_.runBase(attributesQuery, repository);
    std::string attributes = found.status == 0 ? found.standardOutput : std::string();
    attributes += "\n" + AtomicFile::read(commonDirectory + "/info/attributes", 1 << 20).value_or("");
    const auto& required = configured.drivers->required;
    for (const auto& name : GitSafety::filtersSetBy(attributes)) {
        if (std::find(required.begin(), required.end(), name) == required.end()) continue;
        throw ConnectorError("这个仓库的文件要经过 git 过滤器 " + name +
                             "（比如 Git LFS）才能取出，wendro 不运行仓库配置的程序，没法给它建 worktree；"
                             "不用 worktree 再开一次任务");
    }
}

asio::awaitable<void> WorktreeManager::excludeWorktreesFolder(std::string repository, std::string commonDirectory) const {
    const std::string entry(worktreesFolder);
    const std::vector<std::string> checkIgnore{"check-ignore", "-q", entry};
    auto ignored = co_await git_.runBase(checkIgnore, repository);
    if (ignored.status == 0) co_return;
    const std::string file = commonDirectory + "/info/exclude";
    const std::string text = AtomicFile::read(file).value_or("");
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        if (std::string_view(text).substr(start, end == std::string::npos ? end : end - start) == excludeLine) co_return;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string updated = text;
    if (!updated.empty() && !updated.ends_with('\n')) updated.push_back('\n');
    updated.append(excludeLine).push_back('\n');
    try {
        std::filesystem::create_directories(commonDirectory + "/info");
        AtomicFile::write(file, updated, 0644);
    } catch (const std::exception& error) {
        throw ConnectorError("写不了仓库的 .git/info/exclude：" + describeException(error), true);
    }
}

// ---------------------------------------------------------------------------------------------
// Lookup and removal

asio::awaitable<std::optional<ManagedWorktree>> WorktreeManager::managedWorktree(std::string folder) {
    auto body = [](Self self, std::string asked) -> asio::awaitable<std::optional<ManagedWorktree>> {
        const std::string F = PlatformPath::realPath(asked).value_or(asked);
        // The innermost worktree first, when worktrees are nested.
        for (auto it = self->records_.rbegin(); it != self->records_.rend(); ++it) {
            if (atOrBelow(F, it->first) && WorktreeGit::entryExists(it->first)) co_return it->second;
        }
        co_return std::nullopt;
    };
    co_return co_await onActor(body(shared_from_this(), std::move(folder)));
}

asio::awaitable<void> WorktreeManager::removeWorktree(ManagedWorktree worktree) {
    co_await onActor(removeHere(shared_from_this(), std::move(worktree)));
}

asio::awaitable<void> WorktreeManager::removeHere(Self self, ManagedWorktree worktree) {
    if (!self->busy_.insert(worktree.path).second) co_return;  // a removal or merge is under way
    try {
        co_await self->removeWorktree(worktree, true);
    } catch (...) {
    }
    self->busy_.erase(worktree.path);
}

asio::awaitable<bool> WorktreeManager::removeWorktree(ManagedWorktree worktree, bool force) {
    bool clean = force || !WorktreeGit::entryExists(worktree.path);
    if (!clean) {
        // Only a worktree without any change goes without forcing. Checked here rather than by
        // git's own removal, whose status runs inside the worktree with the filters that only
        // configuration read there names.
        try {
            const std::vector<std::string> statusArguments{"status", "--porcelain", "--untracked-files=all"};
            auto status = co_await git_.runBase(statusArguments, worktree.path);
            clean = status.status == 0 && UnicodeText::trimmed(utf8Replacing(status.standardOutput)).empty();
        } catch (...) {
        }
    }
    bool gone = false;
    if (clean) gone = co_await removeCheckout(worktree, true);
    if (!gone) {
        log().error("worktree ", logPublic(worktree.path), " 没删掉，分支与记录先留着");
        co_return false;
    }
    try {
        const std::vector<std::string> prune{"worktree", "prune"};
        co_await git_.runBase(prune, worktree.repository);
    } catch (...) {
    }
    try {
        const std::vector<std::string> deleteBranch{"update-ref", "-d", "refs/heads/" + worktree.branch};
        auto deleted = co_await git_.runBase(deleteBranch, worktree.repository);
        if (deleted.status != 0) WorktreeGit::logFailure(deleted, {"update-ref"});
    } catch (...) {
    }
    records_.erase(worktree.path);
    save();
    co_return true;
}

asio::awaitable<bool> WorktreeManager::removeCheckout(ManagedWorktree worktree, bool force) const {
    std::vector<std::string> arguments{"worktree", "remove"};
    if (force) arguments.emplace_back("--force");
    arguments.push_back(worktree.path);
    try {
        auto output = co_await git_.runBase(arguments, worktree.repository);
        if (output.status != 0) WorktreeGit::logFailure(output, arguments);
    } catch (...) {
    }
    co_return !WorktreeGit::entryExists(worktree.path);
}

}  // namespace wendro
