#pragma once

// Hermes' own state database (~/.hermes/state.db), read only on a fresh connection per call: the
// sessions of the last seven days as tasks of origin desktop, one session's working folder, and
// the decoding of a message's stored content. Hermes' schema differs between its versions, so
// every statement is built from the columns the table has.

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptEntry.hpp"
#include "WendroConnectors/Hermes/HermesPaths.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace wendro {

class HermesSchemaError : public std::runtime_error {
public:
    explicit HermesSchemaError(std::string messageValue) : std::runtime_error(messageValue), message(std::move(messageValue)) {}
    bool operator==(const HermesSchemaError& other) const { return message == other.message; }
    std::string message;
};

class HermesStateReader {
public:
    using Time = std::chrono::system_clock::time_point;

    static constexpr std::chrono::seconds runningWindow{120};
    static constexpr std::int64_t maxSessions = 200;
    static constexpr std::string_view fallbackTitle = "Hermes 会话";

    HermesStateReader(const HermesPaths& paths, std::string fallbackDirectory, std::function<Time()> now);

    const std::string& databasePath() const { return databasePath_; }

    // Throws SessionSourceUnavailable "未找到 Hermes 数据库：<path>", HermesSchemaError, SQLiteError.
    SessionSnapshot snapshot(const std::string& agentId) const;
    std::vector<TaskRecord> recentSessions(SQLiteDatabase& database, const std::string& agentId) const;
    // None when the database, the table or the session is missing, or on any error.
    std::optional<std::string> workingDirectory(const std::string& sessionID) const;

    static std::set<std::string> tableColumns(std::string_view table, SQLiteDatabase& database);
    static std::optional<std::string> valueText(const SQLiteValue& value);
    static std::optional<std::string> trimmedValueText(const SQLiteValue& value);
    static std::optional<double> timeValue(const SQLiteValue& value);
    // Plain text, or JSON behind the marker NUL + "json:"; none when that JSON does not parse.
    static std::optional<JSONValue> decodeContent(std::string_view text);
    static std::optional<std::string> contentText(const JSONValue& content);
    static std::vector<ImageSource> contentImages(const JSONValue& content);

private:
    std::string databasePath_;
    std::string fallbackDirectory_;
    std::function<Time()> now_;
};

// The session source the observer polls for Hermes.
class HermesStateSource final : public SessionSnapshotSource {
public:
    HermesStateSource(HermesPaths paths, std::string homeDirectory, std::function<HermesStateReader::Time()> now)
        : paths_(std::move(paths)), home_(std::move(homeDirectory)), now_(std::move(now)) {}
    SessionSnapshot snapshot(const std::string& agentId) override {
        return HermesStateReader(paths_, home_, now_).snapshot(agentId);
    }

private:
    HermesPaths paths_;
    std::string home_;
    std::function<HermesStateReader::Time()> now_;
};

// The tool calls an assistant message stored as JSON text.
struct HermesToolCalls {
    struct Call {
        std::string name;
        std::optional<JSONValue> arguments;
        bool operator==(const Call&) const = default;

        static std::optional<Call> fromObject(const JSONValue& object);
        std::string summary(std::size_t limit) const;
        std::string argumentSummary(std::size_t limit) const;
    };
    static constexpr std::size_t summaryLimit = 80;

    static std::vector<Call> parse(std::string_view text);
};

}  // namespace wendro
