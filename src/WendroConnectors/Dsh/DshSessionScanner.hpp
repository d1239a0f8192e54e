#pragma once

// The DeepSeek Harness sessions on disk, without starting DeepSeek Harness: every session folder
// two levels below <home>/sessions with a current log, its projection cache
// (<home>/storages/session_projcache/sessions/<id>.json) and the log's header, as the recent
// sessions the phone lists. Headers are asked for once per session; a projection cache is read
// again only when its file changes.

#include "WendroConnectors/Dsh/DshInstallation.hpp"
#include "WendroConnectors/Dsh/DshSessionRecords.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

class BlockingPool;

struct DshProjectionCache {
    std::optional<std::string> cwd;
    std::optional<DshTime> createdAt;
    std::optional<std::string> title;
    std::optional<std::int64_t> openTurnStartSeq;
    std::optional<std::int64_t> lastTurn;
    std::optional<bool> listBlank;
    std::optional<DshTime> lastPromptAt;

    bool operator==(const DshProjectionCache&) const = default;
    static std::optional<DshProjectionCache> decode(const JSONValue& value);
};

struct DshSessionSummary {
    std::string sessionId;
    std::string cwd;  // never empty
    std::optional<std::string> title;
    std::optional<DshTime> createdAt;
    DshTime updatedAt;  // the log file's modification time
    std::optional<DshTime> lastPromptAt;
    bool hasOpenTurn = false;
    bool cacheIsStale = false;
    std::string directory;
    std::string logFile;

    bool operator==(const DshSessionSummary&) const = default;
};

// Lives on the caller's executor (the connector's); the file work runs on the pool when given.
class DshSessionScanner {
public:
    using Headers =
        std::function<boost::asio::awaitable<std::map<std::string, DshSessionHeader>>(std::vector<std::string> logFiles)>;
    using Now = std::function<DshTime()>;

    static constexpr std::size_t maxSessions = 200;
    static constexpr std::chrono::seconds window{604'800};

    DshSessionScanner(DshPaths paths, Now now, Headers headers = {}, std::shared_ptr<BlockingPool> pool = {});

    // Newest first; never fails.
    boost::asio::awaitable<std::vector<DshSessionSummary>> scan();

    struct MemoEntry {
        std::optional<DshTime> modified;
        std::optional<DshProjectionCache> cache;
    };
    using Memo = std::map<std::string, MemoEntry>;
    // The memoised read of one session's projection cache.
    static std::optional<DshProjectionCache> projectionCache(Memo& memo, const std::string& sessionId, const std::string& file,
                                                             std::optional<DshTime> modified);

    // Every session with a current log, without limits; none when a folder of the walk cannot be listed.
    static std::optional<std::set<std::string>> sessionIds(const std::string& sessionsDirectory);
    // "a~002Fb" is "a/b": a tilde and four hex digits stand for that UTF-16 code unit.
    static std::string sessionId(std::string_view folderName);

private:
    struct Found {
        std::string sessionId;
        std::string directory;
        std::string logFile;
        DshTime modified;
    };
    static std::vector<Found> findRecent(const DshPaths& paths, DshTime now);
    static std::vector<DshSessionSummary> summaries(const DshPaths& paths, const std::vector<Found>& found,
                                                    const std::map<std::string, std::optional<DshSessionHeader>>& headers,
                                                    Memo& memo);

    const DshPaths paths_;
    const Now now_;
    const Headers headers_;
    const std::shared_ptr<BlockingPool> pool_;
    std::map<std::string, std::optional<DshSessionHeader>> headerCache_;
    Memo cacheMemo_;
};

}  // namespace wendro
