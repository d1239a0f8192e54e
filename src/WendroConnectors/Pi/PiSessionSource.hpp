#pragma once

// Pi's session files in front of the host: the session source the observer polls (recent files
// as tasks of origin desktop, each file's summary cached until its time or size changes), and
// the transcript reader of kind pi.

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroConnectors/Pi/PiPaths.hpp"
#include "WendroConnectors/Pi/PiSessionFile.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

class BlockingPool;

// A session whose file changed less than this long ago with an open turn is running.
inline constexpr std::chrono::seconds piOpenTurnWindow{120};

TaskRecord piTaskRecord(const PiSessionSummary& summary, const std::string& agentId, PiTime now, PiTime fileModifiedAt);

class PiSessionSource final : public SessionSnapshotSource {
public:
    explicit PiSessionSource(PiSessionReader reader) : reader_(std::move(reader)) {}

    // Throws SessionSourceUnavailable when the sessions folder is missing; the cache then stays.
    SessionSnapshot snapshot(const std::string& agentId) override;

    // How many files the last snapshots read whole (tests watch the cache with it).
    std::size_t fileReads() const {
        std::lock_guard guard(lock_);
        return fileReads_;
    }

private:
    struct Cached {
        PiTime modifiedAt;
        std::int64_t size = 0;
        std::optional<PiSessionSummary> summary;
    };

    PiSessionReader reader_;
    mutable std::mutex lock_;
    std::map<std::string, Cached> cache_;
    std::size_t fileReads_ = 0;
};

class PiMessageReader final : public MessageReader {
public:
    // Reads run on `pool`; without one, on the caller's thread.
    explicit PiMessageReader(std::function<PiPaths()> paths, std::shared_ptr<BlockingPool> pool = nullptr)
        : paths_(std::move(paths)), pool_(std::move(pool)) {}

    ConnectorKind kind() const override { return ConnectorKind::pi; }
    asio::awaitable<Transcript> transcript(std::string taskId, std::int64_t limit) override;

    // The blocking body of transcript(); throws ConnectorError.
    static Transcript readTranscript(const PiPaths& paths, const std::string& taskId, std::int64_t limit);
    static std::vector<TranscriptEntry> transcriptEntries(const std::vector<PiSessionFile::Entry>& branch, PiTime fallbackDate);

private:
    std::function<PiPaths()> paths_;
    std::shared_ptr<BlockingPool> pool_;
};

}  // namespace wendro
