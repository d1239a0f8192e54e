#pragma once

// Codex's own record of its threads: the state database (threads, projects) and the history
// database (turns, items) in the Codex home, read-only. Threads the user ran at the computer
// show up there whether or not this host drove them.

#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroConnectors/Codex/CodexPaths.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

class CodexThreadReader {
public:
    using WallClock = std::chrono::system_clock;
    using Now = std::function<WallClock::time_point()>;

    static constexpr std::int64_t maxThreads = 200;
    static constexpr std::int64_t maxProjects = 30;

    std::string stateDatabasePath;
    // None before Codex ran its first turn: its threads have no turns or answers yet.
    std::optional<std::string> historyDatabasePath;
    Now now;

    // None unless the newest "state" database exists.
    static std::optional<CodexThreadReader> make(const CodexPaths& paths, Now now,
                                                 const FileSystemAccess& fs = FileSystemAccess::standard());

    // Threads updated in the last seven days, newest first. Throws SQLiteError, and
    // SessionSourceBusy while Codex is still making the tables.
    std::vector<TaskRecord> recentThreads(const std::string& agentId) const;
    // Projects with their first root folder, most recently updated first. Throws as above.
    std::vector<Project> projects(const std::string& agentId) const;

    static TaskStatus taskStatus(std::optional<std::string_view> turnStatus, WallClock::time_point updatedAt,
                                 WallClock::time_point now);
    // The answer's text when the item is an object with a string `text` that is not blank.
    static std::optional<std::string> lastMessageText(std::optional<std::string_view> itemJSON);
};

// The observer's source: each snapshot builds a reader over the Codex home as it is then, so
// history becomes readable as soon as the databases appear or the home setting changes.
class CodexThreadReaderSource final : public SessionSnapshotSource {
public:
    CodexThreadReaderSource(std::function<std::string()> codexHome, CodexThreadReader::Now now)
        : codexHome_(std::move(codexHome)), now_(std::move(now)) {}

    // Throws SessionSourceUnavailable "未找到 Codex 数据库：<home>" when the state database is missing.
    SessionSnapshot snapshot(const std::string& agentId) override;
    // The databases sit directly in the Codex home.
    std::optional<std::string> storeFolder() const override { return codexHome_(); }

private:
    std::function<std::string()> codexHome_;
    CodexThreadReader::Now now_;
};

}  // namespace wendro
