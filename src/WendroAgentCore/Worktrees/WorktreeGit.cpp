#include "WendroAgentCore/Worktrees/WorktreeGit.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"

#include <charconv>
#include <filesystem>
#include <sys/stat.h>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::worktrees); }

std::string trimmedText(std::string_view bytes) { return std::string(UnicodeText::trimmed(utf8Replacing(bytes))); }

bool fileHolds(const std::string& file, std::string_view wanted) {
    auto text = AtomicFile::read(file, 1 << 16);
    return text && trimmedText(*text) == wanted;
}

}  // namespace

const std::vector<std::string>& WorktreeGit::baseArguments() {
    static const std::vector<std::string> arguments{"-c", "core.hooksPath=/dev/null"};
    return arguments;
}

const std::vector<std::string>& WorktreeGit::inProgressMarkers() {
    static const std::vector<std::string> markers{"MERGE_HEAD",       "rebase-merge", "rebase-apply",
                                                  "CHERRY_PICK_HEAD", "REVERT_HEAD",  "BISECT_START"};
    return markers;
}

asio::awaitable<WorktreeGit::ConfiguredDrivers> WorktreeGit::configuredDrivers(std::string folder) const {
    std::vector<std::string> query = baseArguments();
    for (const auto* part : {&GitSafety::commonOptions(), &GitSafety::driverQuery()})
        query.insert(query.end(), part->begin(), part->end());
    const GitRun gitRun = run;
    GitOutput output = co_await gitRun(std::move(query), std::move(folder));
    // 1: no such key.
    if (output.status != 0 && output.status != 1) co_return ConfiguredDrivers{std::nullopt, std::move(output)};
    auto drivers = GitSafety::drivers(output.standardOutput);
    if (!drivers) throw ConnectorError(std::string(unsafeDriversMessage));
    co_return ConfiguredDrivers{std::move(drivers), {}};
}

asio::awaitable<GitOutput> WorktreeGit::runBase(std::vector<std::string> arguments, std::string folder) const {
    // A configuration git cannot read fails the command itself the same way.
    auto configured = co_await configuredDrivers(folder);
    if (!configured.drivers) co_return configured.failure;
    std::vector<std::string> all = baseArguments();
    const auto& common = GitSafety::commonOptions();
    all.insert(all.end(), common.begin(), common.end());
    auto overrides = GitSafety::overrides(*configured.drivers);
    all.insert(all.end(), std::make_move_iterator(overrides.begin()), std::make_move_iterator(overrides.end()));
    all.insert(all.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
    const GitRun gitRun = run;
    co_return co_await gitRun(std::move(all), std::move(folder));
}

asio::awaitable<std::optional<std::string>> WorktreeGit::query(std::vector<std::string> arguments, std::string folder) const {
    auto output = co_await runBase(std::move(arguments), std::move(folder));
    if (output.status != 0) co_return std::nullopt;
    auto text = trimmedText(output.standardOutput);
    if (text.empty()) co_return std::nullopt;
    co_return text;
}

asio::awaitable<std::string> WorktreeGit::execute(std::vector<std::string> arguments, std::string folder,
                                                  std::string failureText) const {
    auto output = co_await runBase(arguments, std::move(folder));
    if (output.status == 0) co_return trimmedText(output.standardOutput);
    logFailure(output, arguments);
    throw ConnectorError(failureMessage(output, failureText));
}

asio::awaitable<std::vector<WorktreeGit::Checkout>> WorktreeGit::checkouts(std::string folder) const {
    const std::vector<std::string> listArguments{"worktree", "list", "--porcelain", "-z"};
    auto output = co_await runBase(listArguments, std::move(folder));
    if (output.status != 0) {
        logFailure(output, {"worktree"});
        throw ConnectorError(mentionsIndexLock(output) ? std::string(indexLockMessage)
                                                       : "列不出 worktree（git 退出码 " + std::to_string(output.status) + "）");
    }
    co_return parseCheckouts(output.standardOutput);
}

std::vector<WorktreeGit::Checkout> WorktreeGit::parseCheckouts(std::string_view porcelain) {
    std::vector<Checkout> result;
    std::optional<Checkout> open;
    auto close = [&] {
        if (open) result.push_back(std::move(*open));
        open.reset();
    };
    std::size_t start = 0;
    for (;;) {
        const auto end = porcelain.find('\0', start);
        const std::string piece = utf8Replacing(porcelain.substr(start, end == std::string_view::npos ? end : end - start));
        if (piece.starts_with("worktree ")) {
            close();
            open = Checkout{piece.substr(9), std::nullopt};
        } else if (piece.starts_with("branch ")) {
            if (open) open->branch = piece.substr(7);
        } else if (piece.empty()) {
            close();
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    close();
    return result;
}

std::vector<int> WorktreeGit::versionNumbers(std::string_view versionOutput) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start < versionOutput.size()) {
        const auto end = versionOutput.find(' ', start);
        const auto word = versionOutput.substr(start, end == std::string_view::npos ? end : end - start);
        if (!word.empty()) words.push_back(word);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::vector<int> numbers;
    if (words.size() < 3) return numbers;
    std::string_view version = words[2];
    start = 0;
    while (start <= version.size()) {
        const auto end = version.find('.', start);
        const auto piece = version.substr(start, end == std::string_view::npos ? end : end - start);
        if (!piece.empty()) {
            int value = 0;
            auto [ptr, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            if (error != std::errc() || ptr != piece.data() + piece.size()) break;
            numbers.push_back(value);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return numbers;
}

bool WorktreeGit::isOperationInProgress(const std::string& gitDirectory) {
    for (const auto& marker : inProgressMarkers())
        if (entryExists(gitDirectory + "/" + marker)) return true;
    return false;
}

bool WorktreeGit::isRebasingOrBisecting(const std::string& branch, const std::string& gitDirectory) {
    const std::string ref = "refs/heads/" + branch;
    return fileHolds(gitDirectory + "/rebase-merge/head-name", ref) ||
           fileHolds(gitDirectory + "/rebase-apply/head-name", ref) || fileHolds(gitDirectory + "/BISECT_START", branch);
}

bool WorktreeGit::isBranchBusyElsewhere(const std::string& branch, const std::string& commonDirectory) {
    if (isRebasingOrBisecting(branch, commonDirectory)) return true;
    std::error_code error;
    std::filesystem::directory_iterator entries(commonDirectory + "/worktrees", error);
    if (error) return false;
    for (const auto& entry : entries) {
        if (isRebasingOrBisecting(branch, commonDirectory + "/worktrees/" + entry.path().filename().string())) return true;
    }
    return false;
}

bool WorktreeGit::entryExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool WorktreeGit::mentionsIndexLock(const GitOutput& output) {
    return utf8Replacing(output.standardError).find("index.lock") != std::string::npos;
}

void WorktreeGit::logFailure(const GitOutput& output, const std::vector<std::string>& arguments) {
    const std::string first = arguments.empty() ? std::string() : arguments.front();
    log().error("git ", logPublic(first), " 失败（", logPublic(output.status), "）：",
                logPrivate(trimmedText(output.standardError)));
}

std::string WorktreeGit::failureMessage(const GitOutput& output, const std::string& failureText) {
    if (mentionsIndexLock(output)) return std::string(indexLockMessage);
    return failureText + "（git 退出码 " + std::to_string(output.status) + "）";
}

}  // namespace wendro
