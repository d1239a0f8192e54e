#include "WendroConnectors/OpenCode/OpenCodeSessionReader.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AcpSessionState.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

namespace wendro {

namespace {

using WallClock = std::chrono::system_clock;

std::int64_t millisecondsOf(const SQLiteRow& row, const char* column) { return columnInteger(row, column).value_or(0); }

std::optional<std::string> textOf(const SQLiteRow& row, const char* column) { return columnText(row, column); }

WallClock::time_point timeOf(std::int64_t milliseconds) { return SessionFormatting::timeOfMilliseconds(milliseconds); }

std::string isoText(std::int64_t milliseconds) { return SessionFormatting::timestampOfMilliseconds(milliseconds); }

std::optional<JSONValue> jsonOf(const SQLiteRow& row, const char* column) {
    auto text = textOf(row, column);
    if (!text) return std::nullopt;
    return JSONValue::tryParse(*text);
}

const std::string* roleOf(const JSONValue& data) {
    const JSONValue* role = data["role"];
    const std::string* text = role ? role->stringValue() : nullptr;
    if (!text || (*text != "user" && *text != "assistant")) return nullptr;
    return text;
}

// The message entry followed by its tool entries, in part order.
std::vector<TranscriptEntry> entriesOfMessage(SQLiteDatabase& database, const SQLiteRow& row) {
    std::vector<TranscriptEntry> entries;
    auto id = textOf(row, "id");
    auto data = jsonOf(row, "data");
    if (!id || !data) return entries;
    const std::string* role = roleOf(*data);
    if (!role) return entries;
    const bool assistant = *role == "assistant";
    const std::string createdAt = isoText(millisecondsOf(row, "time_created"));

    std::vector<std::string> pieces;
    std::vector<ImageSource> images;
    std::vector<TranscriptEntry> tools;
    auto parts = database.query("SELECT id, data FROM part WHERE message_id = ? ORDER BY id", {SQLiteValue::text(*id)});
    for (const auto& part : parts) {
        auto partData = jsonOf(part, "data");
        if (!partData) continue;
        const JSONValue* typeValue = (*partData)["type"];
        const std::string* type = typeValue ? typeValue->stringValue() : nullptr;
        if (!type) continue;
        if (*type == "text") {
            const JSONValue* synthetic = (*partData)["synthetic"];
            if (synthetic && synthetic->boolValue().value_or(false)) continue;
            const JSONValue* text = (*partData)["text"];
            if (text && text->stringValue()) pieces.push_back(*text->stringValue());
        } else if (*type == "tool" && assistant) {
            std::string label = "tool";
            if (const JSONValue* title = partData->valueAtPath({"state", "title"}); title && title->stringValue())
                label = *title->stringValue();
            else if (const JSONValue* tool = (*partData)["tool"]; tool && tool->stringValue()) label = *tool->stringValue();
            auto partId = textOf(part, "id");
            if (!partId) continue;
            if (auto entry = TranscriptEntry::make(*id + "#" + *partId, Message::Role::tool, label, createdAt, {}, true))
                tools.push_back(std::move(*entry));
        } else if (*type == "file" && !assistant) {
            const JSONValue* url = (*partData)["url"];
            if (url && url->stringValue())
                if (auto image = ImageSource::fromDataURL(*url->stringValue())) images.push_back(std::move(*image));
        }
    }
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) text += '\n';
        text += pieces[i];
    }
    if (auto message = TranscriptEntry::make(*id, assistant ? Message::Role::agent : Message::Role::user, text, createdAt,
                                             std::move(images), true))
        entries.push_back(std::move(*message));
    for (auto& tool : tools) entries.push_back(std::move(tool));
    return entries;
}

}  // namespace

std::string OpenCodeSessionReader::defaultDatabasePath(const std::string& home) {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    return databasePathFor(dataHome ? std::optional<std::string>(dataHome) : std::nullopt, home);
}

std::string OpenCodeSessionReader::databasePathFor(const std::optional<std::string>& dataHome, const std::string& home) {
    // A relative value is not a data folder (the XDG rule); it falls back to the default.
    if (dataHome && dataHome->starts_with('/')) return PlatformPath::join(*dataHome, "opencode/opencode.db");
    return PlatformPath::join(home, ".local/share/opencode/opencode.db");
}

bool OpenCodeSessionReader::databaseExists() const {
    struct stat st {};
    return ::stat(databasePath_.c_str(), &st) == 0;
}

std::optional<std::string> OpenCodeSessionReader::locateExecutable(const FileSystemAccess& fs) {
    return AgentBinary::locate("opencode", {std::string(installDirectory)}, fs);
}

OpenCodeSessionReader::Listing OpenCodeSessionReader::recentSessions(WallClock::time_point now) const {
    if (!databaseExists()) return {};
    SQLiteDatabase database(databasePath_, true);
    // OpenCode makes the file first and its tables a moment later: until then it has no sessions.
    if (database.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'session'").empty()) return {};
    const auto nowMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::int64_t cutoff = nowMilliseconds - std::chrono::milliseconds(listingWindow).count();
    auto rows = database.query(
        "SELECT id, directory, title, time_created, time_updated FROM session\n"
        "WHERE parent_id IS NULL AND time_archived IS NULL AND time_updated >= ?\n"
        "ORDER BY time_updated DESC, id DESC LIMIT ?",
        {SQLiteValue::integer(cutoff), SQLiteValue::integer(maxSessions)});
    Listing listing;
    if (static_cast<std::int64_t>(rows.size()) == maxSessions)
        listing.oldestIncluded = timeOf(millisecondsOf(rows.back(), "time_updated"));
    for (const auto& row : rows)
        if (auto record = taskRecord(row, database, now)) listing.tasks.push_back(std::move(*record));
    return listing;
}

asio::awaitable<OpenCodeSessionReader::Listing> OpenCodeSessionReader::recentSessionsAsync(WallClock::time_point now) const {
    auto job = [this, now] { return recentSessions(now); };
    co_return co_await runBlocking(pool_.get(), std::move(job));
}

std::optional<TaskRecord> OpenCodeSessionReader::taskRecord(const SQLiteRow& row, SQLiteDatabase& database,
                                                            WallClock::time_point now) {
    auto id = textOf(row, "id");
    auto directory = textOf(row, "directory");
    if (!id || !directory) return std::nullopt;
    const std::int64_t updated = millisecondsOf(row, "time_updated");
    const std::int64_t created = millisecondsOf(row, "time_created");
    const std::string projectName = SessionFormatting::projectName(*directory);

    std::string title = SessionFormatting::clipped(AcpText::foldLines(textOf(row, "title").value_or("")),
                                                   SessionFormatting::shortTextLimit);
    if (title.empty()) title = projectName.empty() ? *id : projectName;

    const auto age = now - timeOf(updated);
    TaskStatus status = age > idleAfter ? TaskStatus::idle : TaskStatus::completed;
    auto newest = database.query("SELECT data FROM message WHERE session_id = ? ORDER BY time_created DESC, id DESC LIMIT 1",
                                 {SQLiteValue::text(*id)});
    // A session nobody has asked anything yet is not done, and a question not answered yet is in the
    // agent's hands: either read as "completed" told the phone a task was done before it began.
    if (newest.empty()) status = TaskStatus::idle;
    if (!newest.empty()) {
        auto data = jsonOf(newest.front(), "data");
        const std::string* role = data ? roleOf(*data) : nullptr;
        if (role && *role == "user" && age < runningWindow) status = TaskStatus::running;
        if (role && *role == "assistant") {
            if (const JSONValue* error = (*data)["error"]) {
                const JSONValue* name = (*error)["name"];
                const bool aborted = name && name->stringValue() && *name->stringValue() == "MessageAbortedError";
                status = aborted ? TaskStatus::interrupted : TaskStatus::failed;
            } else {
                const JSONValue* time = (*data)["time"];
                const bool completed = time && (*time)["completed"];
                if (!completed && age < runningWindow) status = TaskStatus::running;
            }
        }
    }
    // A day without activity makes any session idle, whatever its last turn said, as for the other
    // agents' sessions.
    if (age > idleAfter) status = TaskStatus::idle;

    std::optional<std::string> lastMessage;
    auto lastWindow = readTranscript(database, *id, 1);
    for (auto it = lastWindow.entries.rbegin(); it != lastWindow.entries.rend(); ++it) {
        if (it->message.role == Message::Role::tool) continue;
        lastMessage = SessionFormatting::clipped(it->message.text, SessionFormatting::mediumTextLimit);
        break;
    }

    TaskRecord record;
    record.id = AcpTaskID::make(connectorId, *id);
    record.agentId = "";
    record.source = TaskSource::acp;
    record.title = std::move(title);
    record.projectPath = *directory;
    record.projectName = projectName;
    record.status = status;
    record.lastMessage = std::move(lastMessage);
    record.origin = TaskOrigin::desktop;
    record.controllable = true;
    record.startedAt = isoText(created);
    record.updatedAt = isoText(updated);
    record.connectorId = connectorId;
    return record;
}

TranscriptWindow::Result OpenCodeSessionReader::readTranscript(SQLiteDatabase& database, const std::string& sessionId,
                                                               std::int64_t limit) {
    std::vector<TranscriptEntry> newestFirst;
    std::int64_t offset = 0;
    while (!TranscriptWindow::hasEarlier(newestFirst, limit)) {
        auto rows = database.query(
            "SELECT id, time_created, data FROM message WHERE session_id = ?\n"
            "ORDER BY time_created DESC, id DESC LIMIT 100 OFFSET ?",
            {SQLiteValue::text(sessionId), SQLiteValue::integer(offset)});
        if (rows.empty()) break;
        for (const auto& row : rows) {
            auto entries = entriesOfMessage(database, row);
            for (auto it = entries.rbegin(); it != entries.rend(); ++it) newestFirst.push_back(std::move(*it));
        }
        if (static_cast<std::int64_t>(rows.size()) < messagePage) break;
        offset += static_cast<std::int64_t>(rows.size());
    }
    std::reverse(newestFirst.begin(), newestFirst.end());
    return TranscriptWindow::recent(newestFirst, limit);
}

TranscriptWindow::Result OpenCodeSessionReader::readTranscript(const std::string& taskId, std::int64_t limit) const {
    auto parts = AcpTaskID::parse(taskId);
    if (!parts || parts->connectorId != connectorId) throw ConnectorError("无法识别的 OpenCode 任务");
    SQLiteDatabase database(databasePath_, true);
    return readTranscript(database, parts->sessionId, limit);
}

asio::awaitable<MessageReader::Transcript> OpenCodeSessionReader::transcript(std::string taskId, std::int64_t limit) {
    auto job = [this, taskId, limit] { return readTranscript(taskId, limit); };
    TranscriptWindow::Result window = co_await runBlocking(pool_.get(), std::move(job));
    co_return Transcript{std::move(window.entries), window.hasEarlier};
}

}  // namespace wendro
