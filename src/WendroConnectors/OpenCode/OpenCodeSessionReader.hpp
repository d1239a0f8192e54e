#pragma once

// OpenCode's own sessions, read from its SQLite database (tables session, message and part),
// read-only, on a fresh connection per call: the top-level, unarchived sessions of the last seven
// days as task records of the ACP agent "opencode", and one session's transcript, newest
// messages first. OpenCode may write the database meanwhile.

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AgentSessionDatabase.hpp"
#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptWindow.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

class OpenCodeSessionReader final : public AgentSessionDatabase {
public:
    static constexpr const char* connectorId = "opencode";
    static constexpr std::string_view displayName = "OpenCode";
    static constexpr std::int64_t maxSessions = 200;
    static constexpr std::int64_t messagePage = 100;
    static constexpr std::chrono::seconds listingWindow{604'800};
    static constexpr std::chrono::seconds idleAfter{86'400};
    static constexpr std::chrono::seconds runningWindow{300};

    // With a pool, transcript() reads there; without one, on the caller's thread.
    explicit OpenCodeSessionReader(std::string databasePath, std::shared_ptr<BlockingPool> pool = nullptr)
        : databasePath_(std::move(databasePath)), pool_(std::move(pool)) {}

    // Where OpenCode keeps it: $XDG_DATA_HOME/opencode/opencode.db when that variable names an
    // absolute folder, else ~/.local/share/opencode/opencode.db.
    static std::string defaultDatabasePath(const std::string& home);
    static std::string databasePathFor(const std::optional<std::string>& dataHome, const std::string& home);

    // Where OpenCode's own installer puts its program, beside the usual folders.
    static constexpr std::string_view installDirectory = "~/.opencode/bin";
    // The executable search with installDirectory as extra folder.
    static std::optional<std::string> locateExecutable(const FileSystemAccess& fs = FileSystemAccess::standard());

    const std::string& databasePath() const override { return databasePath_; }

    // No sessions while the database does not exist (OpenCode never ran); throws SQLiteError when
    // it cannot be opened or read.
    Listing recentSessions(std::chrono::system_clock::time_point now) const;
    bool databaseExists() const override;
    // The same on the pool, when there is one.
    asio::awaitable<Listing> recentSessionsAsync(std::chrono::system_clock::time_point now) const override;

    ConnectorKind kind() const override { return ConnectorKind::acp; }
    // ConnectorError "无法识别的 OpenCode 任务" for a task id that is not one of OpenCode's.
    asio::awaitable<Transcript> transcript(std::string taskId, std::int64_t limit) override;
    TranscriptWindow::Result readTranscript(const std::string& taskId, std::int64_t limit) const;

    static TranscriptWindow::Result readTranscript(SQLiteDatabase& database, const std::string& sessionId, std::int64_t limit);
    static std::optional<TaskRecord> taskRecord(const SQLiteRow& row, SQLiteDatabase& database,
                                                std::chrono::system_clock::time_point now);

private:
    std::string databasePath_;
    std::shared_ptr<BlockingPool> pool_;
};

}  // namespace wendro
