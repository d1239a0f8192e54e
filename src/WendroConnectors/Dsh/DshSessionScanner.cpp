#include "WendroConnectors/Dsh/DshSessionScanner.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectors/Dsh/DshSessionLog.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <sys/stat.h>

namespace wendro {
namespace {

constexpr std::size_t projectionCacheLimit = 16u << 20;

std::optional<DshTime> modificationTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return DshTime(std::chrono::duration_cast<DshTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Folder names without the hidden ones, sorted so that a scan does not depend on readdir's order.
std::optional<std::vector<std::string>> visibleFolders(const std::string& folder) {
    auto names = FileSystemAccess::standard().contentsOfDirectory(folder);
    if (!names) return std::nullopt;
    std::vector<std::string> folders;
    for (auto& name : *names) {
        if (name.starts_with('.') || !PlatformPath::isDirectory(PlatformPath::join(folder, name))) continue;
        folders.push_back(std::move(name));
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

const JSONValue* member(const JSONValue* value, std::initializer_list<std::string_view> path) {
    return value == nullptr ? nullptr : value->valueAtPath(path);
}

std::optional<std::string> nonEmptyText(const JSONValue* value) {
    if (value == nullptr || value->stringValue() == nullptr || value->stringValue()->empty()) return std::nullopt;
    return *value->stringValue();
}

}  // namespace

std::optional<DshProjectionCache> DshProjectionCache::decode(const JSONValue& value) {
    const JSONValue* record = value["record"];
    if (record == nullptr || record->objectValue() == nullptr) return std::nullopt;
    DshProjectionCache cache;
    cache.cwd = nonEmptyText(member(record, {"identity", "cwd"}));
    cache.createdAt = dshTimeOfMilliseconds(member(record, {"identity", "createdAt"}));
    cache.title = nonEmptyText(member(record, {"rows", "title", "val"}));
    if (const auto* seq = member(record, {"rows", "turnBoundary", "val", "openTurnStartSeq"}))
        cache.openTurnStartSeq = seq->intValue();
    if (const auto* last = member(record, {"rows", "turnBoundary", "val", "lastTurn"})) cache.lastTurn = last->intValue();
    if (const auto* blank = member(record, {"rows", "sessionListMetadata", "val", "blank"}))
        cache.listBlank = blank->boolValue();
    cache.lastPromptAt = dshTimeOfMilliseconds(member(record, {"rows", "sessionListMetadata", "val", "lastPromptAt"}));
    return cache;
}

DshSessionScanner::DshSessionScanner(DshPaths paths, Now now, Headers headers, std::shared_ptr<BlockingPool> pool)
    : paths_(std::move(paths)), now_(std::move(now)), headers_(std::move(headers)), pool_(std::move(pool)) {}

std::string DshSessionScanner::sessionId(std::string_view folderName) {
    if (folderName.find('~') == std::string_view::npos) return std::string(folderName);
    const icu::UnicodeString units = icu::UnicodeString::fromUTF8(
        icu::StringPiece(folderName.data(), static_cast<int32_t>(folderName.size())));
    icu::UnicodeString decoded;
    const int32_t length = units.length();
    for (int32_t i = 0; i < length; ++i) {
        const char16_t unit = units.charAt(i);
        if (unit == u'~' && length - i > 4) {
            std::uint32_t value = 0;
            bool hex = true;
            for (int32_t k = 1; k <= 4 && hex; ++k) {
                const char16_t d = units.charAt(i + k);
                value <<= 4;
                if (d >= u'0' && d <= u'9') value |= d - u'0';
                else if (d >= u'a' && d <= u'f') value |= d - u'a' + 10;
                else if (d >= u'A' && d <= u'F') value |= d - u'A' + 10;
                else hex = false;
            }
            if (hex) {
                decoded.append(static_cast<char16_t>(value));
                i += 4;
                continue;
            }
        }
        decoded.append(unit);
    }
    std::string id;
    decoded.toUTF8String(id);
    return id;
}

std::vector<DshSessionScanner::Found> DshSessionScanner::findRecent(const DshPaths& paths, DshTime now) {
    std::vector<Found> found;
    const std::string sessions = paths.sessionsDirectory();
    for (const auto& group : visibleFolders(sessions).value_or(std::vector<std::string>{})) {
        const std::string groupFolder = PlatformPath::join(sessions, group);
        for (const auto& name : visibleFolders(groupFolder).value_or(std::vector<std::string>{})) {
            const std::string directory = PlatformPath::join(groupFolder, name);
            auto logFile = DshSessionFiles::logFile(directory);
            if (!logFile) continue;
            const auto modified = modificationTime(*logFile);
            if (!modified || now - *modified > window) continue;
            std::string id = sessionId(name);
            // The id becomes part of task ids and file paths: one that could climb out is skipped.
            if (!isSafeSessionId(id)) continue;
            found.push_back(Found{std::move(id), directory, std::move(*logFile), *modified});
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.modified > b.modified; });
    if (found.size() > maxSessions) found.resize(maxSessions);
    return found;
}

std::optional<DshProjectionCache> DshSessionScanner::projectionCache(Memo& memo, const std::string& sessionId,
                                                                     const std::string& file, std::optional<DshTime> modified) {
    const auto entry = memo.find(sessionId);
    if (entry != memo.end() && entry->second.modified == modified) return entry->second.cache;
    if (!modified) {
        memo[sessionId] = MemoEntry{};
        return std::nullopt;
    }
    std::optional<DshProjectionCache> cache;
    if (const auto text = AtomicFile::read(file, projectionCacheLimit)) {
        if (const auto json = JSONValue::tryParse(*text)) cache = DshProjectionCache::decode(*json);
    }
    memo[sessionId] = MemoEntry{modified, cache};
    return cache;
}

std::vector<DshSessionSummary> DshSessionScanner::summaries(
    const DshPaths& paths, const std::vector<Found>& found,
    const std::map<std::string, std::optional<DshSessionHeader>>& headers, Memo& memo) {
    std::vector<DshSessionSummary> result;
    for (const auto& entry : found) {
        std::optional<DshSessionHeader> header;
        if (const auto cached = headers.find(entry.sessionId); cached != headers.end()) header = cached->second;
        if (header && header->isSubagent()) continue;
        const auto file = paths.projectionCacheFile(entry.sessionId);
        if (!file) continue;
        const auto modified = modificationTime(*file);
        const auto cache = projectionCache(memo, entry.sessionId, *file, modified);
        const bool stale = !cache || !modified || entry.modified > *modified;
        if (cache) {
            if (cache->listBlank.value_or(false)) continue;
            if (!cache->listBlank && !stale && !cache->title && !cache->openTurnStartSeq && cache->lastTurn.value_or(0) == 0)
                continue;
        }
        std::optional<std::string> cwd = cache && cache->cwd ? cache->cwd : (header ? header->cwd : std::nullopt);
        if (!cwd || cwd->empty()) continue;
        DshSessionSummary summary;
        summary.sessionId = entry.sessionId;
        summary.cwd = std::move(*cwd);
        summary.title = cache ? cache->title : std::nullopt;
        summary.createdAt = cache && cache->createdAt ? cache->createdAt : (header ? header->createdAt : std::nullopt);
        summary.updatedAt = entry.modified;
        summary.lastPromptAt = cache ? cache->lastPromptAt : std::nullopt;
        summary.hasOpenTurn = cache && cache->openTurnStartSeq.has_value();
        summary.cacheIsStale = stale;
        summary.directory = entry.directory;
        summary.logFile = entry.logFile;
        result.push_back(std::move(summary));
    }
    return result;
}

boost::asio::awaitable<std::vector<DshSessionSummary>> DshSessionScanner::scan() {
    const DshTime now = now_();
    const DshPaths paths = paths_;
    auto recent = [paths, now] { return findRecent(paths, now); };
    std::vector<Found> found = co_await runBlocking(pool_.get(), std::move(recent));
    Memo memo;
    for (const auto& entry : found) {
        if (auto kept = cacheMemo_.find(entry.sessionId); kept != cacheMemo_.end()) memo.insert(*kept);
    }
    cacheMemo_ = memo;
    if (headers_) {
        std::vector<std::string> missing;
        std::vector<const Found*> asked;
        for (const auto& entry : found) {
            if (headerCache_.contains(entry.sessionId)) continue;
            missing.push_back(entry.logFile);
            asked.push_back(&entry);
        }
        if (!missing.empty()) {
            const auto answer = co_await headers_(std::move(missing));
            for (const Found* entry : asked) {
                const auto header = answer.find(entry->logFile);
                headerCache_[entry->sessionId] = header == answer.end() ? std::nullopt : std::optional(header->second);
            }
        }
    }
    const auto headers = headerCache_;
    auto summarize = [paths, &found, &headers, &memo] { return summaries(paths, found, headers, memo); };
    std::vector<DshSessionSummary> result = co_await runBlocking(pool_.get(), std::move(summarize));
    for (auto& [id, entry] : memo) cacheMemo_[id] = entry;
    co_return result;
}

std::optional<std::set<std::string>> DshSessionScanner::sessionIds(const std::string& sessionsDirectory) {
    const auto groups = visibleFolders(sessionsDirectory);
    if (!groups) return std::nullopt;
    std::set<std::string> ids;
    for (const auto& group : *groups) {
        const std::string groupFolder = PlatformPath::join(sessionsDirectory, group);
        const auto names = visibleFolders(groupFolder);
        if (!names) return std::nullopt;
        for (const auto& name : *names) {
            if (!DshSessionFiles::logFile(PlatformPath::join(groupFolder, name))) continue;
            std::string id = sessionId(name);
            if (isSafeSessionId(id)) ids.insert(std::move(id));
        }
    }
    return ids;
}

}  // namespace wendro
