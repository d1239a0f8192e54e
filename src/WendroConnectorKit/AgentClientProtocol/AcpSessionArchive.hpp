#pragma once

// The task records of the ACP sessions the host has driven, per connector, in one private JSON
// file, so that the phone's task list still knows them after a restart and when the agent cannot
// list them. Keeps what a list needs (no message text, pending request, permission notice or
// artifacts), at most 200 records per connector, none older than seven days. Shared by the
// connectors of one owner; every operation is safe from any thread and never throws.

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

class AcpSessionArchive {
public:
    static constexpr std::size_t maxRecordsPerConnector = 200;
    static constexpr std::chrono::seconds expiryAge{604'800};
    static constexpr const char* fileName = "acp-sessions.json";

    // Without a file the archive lives in memory only. Reads the file at once: a file that is not
    // a JSON object is logged and read as empty, a record that does not decode is logged and
    // skipped, the others are kept. A missing file is simply empty.
    explicit AcpSessionArchive(std::optional<std::filesystem::path> file, Clock& clock);

    AcpSessionArchive(const AcpSessionArchive&) = delete;
    AcpSessionArchive& operator=(const AcpSessionArchive&) = delete;

    // The data folder's "acp-sessions.json".
    static std::filesystem::path defaultURL(const std::filesystem::path& dataFolder) { return dataFolder / fileName; }

    std::vector<TaskRecord> records(const std::string& connectorId) const;
    // Replaces the record of the same id, newest first, then expires and saves.
    void upsertRecord(const std::string& connectorId, const TaskRecord& record);
    // Saves only when something was removed.
    void removeRecords(const std::string& connectorId, const std::set<std::string>& taskIds);

    // The record as the archive keeps it.
    static TaskRecord sanitized(TaskRecord record);

private:
    void expire(std::chrono::system_clock::time_point now);
    void save() const;

    const std::optional<std::filesystem::path> file_;
    Clock& clock_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<TaskRecord>> byConnector_;
};

}  // namespace wendro
