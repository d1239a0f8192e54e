#include "WendroConnectors/Hermes/HermesStateReader.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"
#include "WendroConnectors/Hermes/HermesPaths.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sys/stat.h>

namespace wendro {

namespace {

constexpr std::string_view contentMarker{"\0json:", 6};

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

const SQLiteValue* column(const SQLiteRow& row, const char* name) {
    auto found = row.find(name);
    return found == row.end() ? nullptr : &found->second;
}

HermesStateReader::Time fromSeconds(double seconds) {
    return systemTimeFromSeconds(seconds).value_or(HermesStateReader::Time{});
}

double secondsOf(HermesStateReader::Time time) { return std::chrono::duration<double>(time.time_since_epoch()).count(); }

std::string normalized(std::string_view text) { return UnicodeText::collapsedWhiteSpace(text); }

// The message statements' common parts, by the columns `messages` has.
struct MessageColumns {
    std::set<std::string> names;
    bool has(const char* name) const { return names.count(name) > 0; }
    bool usable() const { return has("session_id") && has("role") && has("content"); }
    std::string activeFilter() const { return has("active") ? " AND COALESCE(active, 1) = 1" : ""; }
    std::string newestFirst() const { return has("timestamp") ? "timestamp DESC, id DESC" : "id DESC"; }
    std::string oldestFirst() const { return has("timestamp") ? "timestamp ASC, id ASC" : "id ASC"; }
};

std::optional<std::string> firstMessageText(const std::vector<SQLiteRow>& rows) {
    for (const SQLiteRow& row : rows) {
        const SQLiteValue* content = column(row, "content");
        auto text = content ? HermesStateReader::valueText(*content) : std::nullopt;
        if (!text) continue;
        auto decoded = HermesStateReader::decodeContent(*text);
        if (!decoded) continue;
        if (auto body = HermesStateReader::contentText(*decoded)) {
            std::string trimmed(UnicodeText::trimmed(*body));
            if (!trimmed.empty()) return trimmed;
        }
    }
    return std::nullopt;
}

bool turnFinished(SQLiteDatabase& database, const MessageColumns& columns, const std::string& sessionID) {
    if (!columns.usable() || !columns.has("finish_reason")) return false;
    const std::string sql = std::string("SELECT role, finish_reason") + (columns.has("tool_calls") ? ", tool_calls" : "") +
                            " FROM messages\nWHERE session_id = ?" + columns.activeFilter() + "\nORDER BY " +
                            columns.newestFirst() + " LIMIT 1";
    const auto rows = database.query(sql, {SQLiteValue::text(sessionID)});
    if (rows.empty()) return false;
    const SQLiteValue* role = column(rows[0], "role");
    const SQLiteValue* reason = column(rows[0], "finish_reason");
    if (!role || role->textValue() != "assistant" || !reason) return false;
    const auto reasonText = reason->textValue();
    static const std::set<std::string> finishReasons{"stop", "length", "end_turn", "content_filter"};
    if (!reasonText || !finishReasons.count(*reasonText)) return false;
    const SQLiteValue* calls = column(rows[0], "tool_calls");
    if (!calls || calls->isNull()) return true;
    const auto callsText = calls->textValue();
    return callsText && HermesToolCalls::parse(*callsText).empty();
}

// The statement for the sessions worth listing, built from the columns `sessions` has.
std::string recentSessionsQuery(const std::set<std::string>& sessionColumns) {
    if (sessionColumns.empty()) throw HermesSchemaError("state.db 里没有 sessions 表");
    if (!sessionColumns.count("id")) throw HermesSchemaError("sessions 表缺 id 列");
    const auto has = [&](const char* name) { return sessionColumns.count(name) > 0; };
    std::vector<std::string> times;
    for (const char* name : {"last_activity_at", "ended_at", "started_at"})
        if (has(name)) times.push_back(name);
    if (times.empty()) throw HermesSchemaError("sessions 表没有任何时间列");
    std::string activity = times.size() == 1 ? times[0] : "COALESCE(" + times[0];
    if (times.size() > 1) {
        for (std::size_t i = 1; i < times.size(); ++i) activity += ", " + times[i];
        activity += ")";
    }
    std::vector<std::string> conditions{activity + " > ?"};
    if (has("archived")) conditions.push_back("COALESCE(archived, 0) = 0");
    if (has("hidden")) conditions.push_back("COALESCE(hidden, 0) = 0");
    if (has("end_reason")) conditions.push_back("(end_reason IS NULL OR end_reason != 'compression')");
    std::string selected;
    for (const char* name : {"id", "cwd", "title", "started_at", "ended_at", "last_activity_at", "end_reason"})
        if (has(name)) selected += (selected.empty() ? "" : ", ") + std::string(name);
    std::string sql = "SELECT " + selected + ", " + activity + " AS activity_at FROM sessions\nWHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : "") + conditions[i];
    sql += "\nORDER BY activity_at DESC\nLIMIT ?";
    return sql;
}

std::optional<std::string> firstUserText(SQLiteDatabase& database, const MessageColumns& messages,
                                         const std::string& sessionID) {
    if (!messages.usable()) return std::nullopt;
    const std::string sql = "SELECT CAST(content AS BLOB) AS content FROM messages\nWHERE session_id = ? AND role = 'user'" +
                            messages.activeFilter() + "\nORDER BY " + messages.oldestFirst() + " LIMIT 5";
    return firstMessageText(database.query(sql, {SQLiteValue::text(sessionID)}));
}

std::optional<std::string> lastAssistantText(SQLiteDatabase& database, const MessageColumns& messages,
                                             const std::string& sessionID) {
    if (!messages.usable()) return std::nullopt;
    const std::string sql =
        "SELECT CAST(content AS BLOB) AS content FROM messages\nWHERE session_id = ? AND role = 'assistant' AND content IS NOT NULL" +
        messages.activeFilter() + "\nORDER BY " + messages.newestFirst() + " LIMIT 5";
    return firstMessageText(database.query(sql, {SQLiteValue::text(sessionID)}));
}

}  // namespace

HermesStateReader::HermesStateReader(const HermesPaths& paths, std::string fallbackDirectory, std::function<Time()> now)
    : databasePath_(PlatformPath::join(paths.hermesHome, "state.db")), fallbackDirectory_(std::move(fallbackDirectory)),
      now_(std::move(now)) {}

std::set<std::string> HermesStateReader::tableColumns(std::string_view table, SQLiteDatabase& database) {
    std::set<std::string> names;
    for (const SQLiteRow& row : database.query("PRAGMA table_info(" + std::string(table) + ")"))
        if (const SQLiteValue* name = column(row, "name"); name && std::holds_alternative<std::string>(name->value))
            names.insert(std::get<std::string>(name->value));
    return names;
}

std::optional<std::string> HermesStateReader::valueText(const SQLiteValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value.value)) return std::to_string(*integer);
    if (const auto* text = std::get_if<std::string>(&value.value)) return *text;
    if (const auto* blob = std::get_if<SQLiteValue::Blob>(&value.value))
        return utf8Replacing(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    return std::nullopt;
}

std::optional<std::string> HermesStateReader::trimmedValueText(const SQLiteValue& value) {
    auto text = valueText(value);
    if (!text) return std::nullopt;
    std::string trimmed(UnicodeText::trimmed(*text));
    return trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
}

std::optional<double> HermesStateReader::timeValue(const SQLiteValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value.value)) return static_cast<double>(*integer);
    if (const auto* real = std::get_if<double>(&value.value)) return std::isfinite(*real) ? std::optional(*real) : std::nullopt;
    if (const auto* text = std::get_if<std::string>(&value.value)) {
        double parsed = 0;
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), parsed);
        if (error == std::errc() && end == text->data() + text->size() && !text->empty() && std::isfinite(parsed))
            return parsed;
    }
    return std::nullopt;
}

std::optional<JSONValue> HermesStateReader::decodeContent(std::string_view text) {
    if (!text.starts_with(contentMarker)) return JSONValue(std::string(text));
    return JSONValue::tryParse(text.substr(contentMarker.size()));
}

std::optional<std::string> HermesStateReader::contentText(const JSONValue& content) {
    if (const std::string* text = content.stringValue()) return *text;
    if (const JSONValue::Array* parts = content.arrayValue()) {
        std::vector<std::string> texts;
        for (const JSONValue& part : *parts) {
            if (const std::string* text = part.stringValue()) {
                texts.push_back(*text);
                continue;
            }
            if (!part.objectValue()) continue;
            const JSONValue* type = part["type"];
            const std::string* typeText = type ? type->stringValue() : nullptr;
            if (typeText && *typeText != "text" && *typeText != "input_text" && *typeText != "output_text") continue;
            const JSONValue* text = part["text"];
            if (const std::string* body = text ? text->stringValue() : nullptr) texts.push_back(*body);
        }
        if (texts.empty()) return std::nullopt;
        std::string joined;
        for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
        return joined;
    }
    if (content.objectValue()) {
        const JSONValue* text = content["text"];
        if (const std::string* body = text ? text->stringValue() : nullptr) return *body;
        if (const JSONValue* inner = content["content"]) return contentText(*inner);
    }
    return std::nullopt;
}

std::vector<ImageSource> HermesStateReader::contentImages(const JSONValue& content) {
    std::vector<ImageSource> images;
    const JSONValue::Array* parts = content.arrayValue();
    if (!parts) return images;
    for (const JSONValue& part : *parts) {
        if (!part.objectValue()) continue;
        const JSONValue* type = part["type"];
        const std::string* typeText = type ? type->stringValue() : nullptr;
        if (!typeText || (*typeText != "image_url" && *typeText != "input_image")) continue;
        const JSONValue* url = part["image_url"];
        if (url && url->objectValue()) url = (*url)["url"];
        const std::string* urlText = url ? url->stringValue() : nullptr;
        if (!urlText) continue;
        if (auto image = ImageSource::fromDataURL(*urlText)) images.push_back(std::move(*image));
    }
    return images;
}

std::vector<TaskRecord> HermesStateReader::recentSessions(SQLiteDatabase& database, const std::string& agentId) const {
    const std::string sql = recentSessionsQuery(tableColumns("sessions", database));
    const Time now = now_();
    const auto rows = database.query(sql, {SQLiteValue::real(secondsOf(now) - 604'800), SQLiteValue::integer(maxSessions)});
    const MessageColumns messages{tableColumns("messages", database)};
    static const std::set<std::string> failureReasons{"error", "agent_error", "content_filter"};

    std::vector<TaskRecord> tasks;
    for (const SQLiteRow& row : rows) {
        auto id = valueText(*column(row, "id"));
        if (!id || id->empty()) continue;
        const SQLiteValue* activityValue = column(row, "activity_at");
        const auto activitySeconds = activityValue ? timeValue(*activityValue) : std::nullopt;
        if (!activitySeconds) continue;
        const SQLiteValue* cwdValue = column(row, "cwd");
        const auto cwd = cwdValue ? trimmedValueText(*cwdValue) : std::nullopt;
        const std::string projectPath = cwd.value_or(fallbackDirectory_);
        const std::string projectName = SessionFormatting::projectName(projectPath);
        const SQLiteValue* startedValue = column(row, "started_at");
        const double started = (startedValue ? timeValue(*startedValue) : std::nullopt).value_or(*activitySeconds);
        const SQLiteValue* endedValue = column(row, "ended_at");
        const bool open = !(endedValue && timeValue(*endedValue));
        const SQLiteValue* reasonValue = column(row, "end_reason");
        const auto endReason = reasonValue ? valueText(*reasonValue) : std::nullopt;
        const double age = secondsOf(now) - *activitySeconds;
        const bool recent = open && age <= static_cast<double>(runningWindow.count());
        const bool finished = recent && turnFinished(database, messages, *id);

        TaskStatus status = TaskStatus::completed;
        if (age > static_cast<double>(SessionFormatting::oneDay.count())) status = TaskStatus::idle;
        else if (endReason && failureReasons.count(*endReason)) status = TaskStatus::failed;
        else if (recent && !finished) status = TaskStatus::running;

        const SQLiteValue* titleValue = column(row, "title");
        std::string title = normalized((titleValue ? valueText(*titleValue) : std::nullopt).value_or(""));
        if (title.empty()) title = normalized(firstUserText(database, messages, *id).value_or(""));
        if (title.empty()) title = cwd && !projectName.empty() ? projectName : std::string(fallbackTitle);
        std::optional<std::string> lastMessage;
        if (auto text = lastAssistantText(database, messages, *id))
            lastMessage = SessionFormatting::clipped(*text, SessionFormatting::mediumTextLimit);

        TaskRecord record;
        record.id = "hermes:" + *id;
        record.agentId = agentId;
        record.source = TaskSource::hermes;
        record.title = SessionFormatting::clipped(title, SessionFormatting::shortTextLimit);
        record.projectPath = projectPath;
        record.projectName = projectName;
        record.status = status;
        record.lastMessage = lastMessage;
        record.origin = TaskOrigin::desktop;
        record.controllable = status != TaskStatus::running;
        record.startedAt = ProtocolJSON::timestamp(fromSeconds(started));
        record.updatedAt = ProtocolJSON::timestamp(fromSeconds(*activitySeconds));
        tasks.push_back(std::move(record));
    }
    return tasks;
}

SessionSnapshot HermesStateReader::snapshot(const std::string& agentId) const {
    if (!fileExists(databasePath_)) throw SessionSourceUnavailable("未找到 Hermes 数据库：" + databasePath_);
    SQLiteDatabase database(databasePath_, true);
    SessionSnapshot result;
    result.tasks = recentSessions(database, agentId);
    result.projects = SessionFormatting::projects(result.tasks, agentId);
    return result;
}

std::optional<std::string> HermesStateReader::workingDirectory(const std::string& sessionID) const {
    if (!fileExists(databasePath_)) return std::nullopt;
    try {
        SQLiteDatabase database(databasePath_, true);
        const auto columns = tableColumns("sessions", database);
        if (!columns.count("id")) return std::nullopt;
        const bool hasCwd = columns.count("cwd") > 0;
        const auto rows = database.query(
            hasCwd ? "SELECT cwd FROM sessions WHERE id = ? LIMIT 1" : "SELECT id FROM sessions WHERE id = ? LIMIT 1",
            {SQLiteValue::text(sessionID)});
        if (rows.empty()) return std::nullopt;
        const SQLiteValue* cwd = hasCwd ? column(rows[0], "cwd") : nullptr;
        return (cwd ? trimmedValueText(*cwd) : std::nullopt).value_or(fallbackDirectory_);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// --- tool calls ---

std::vector<HermesToolCalls::Call> HermesToolCalls::parse(std::string_view text) {
    std::vector<Call> calls;
    auto value = JSONValue::tryParse(text);
    const JSONValue::Array* items = value ? value->arrayValue() : nullptr;
    if (!items) return calls;
    if (!std::all_of(items->begin(), items->end(), [](const JSONValue& item) { return item.objectValue() != nullptr; }))
        return calls;
    for (const JSONValue& item : *items)
        if (auto call = Call::fromObject(item)) calls.push_back(std::move(*call));
    return calls;
}

std::optional<HermesToolCalls::Call> HermesToolCalls::Call::fromObject(const JSONValue& object) {
    const JSONValue* function = object["function"];
    if (function && !function->objectValue()) function = nullptr;
    const JSONValue* nameValue = function && (*function)["name"] ? (*function)["name"] : object["name"];
    const std::string* nameText = nameValue ? nameValue->stringValue() : nullptr;
    if (!nameText) return std::nullopt;
    Call call;
    call.name = std::string(UnicodeText::trimmed(*nameText));
    if (call.name.empty()) return std::nullopt;
    const JSONValue* arguments = function && (*function)["arguments"] ? (*function)["arguments"] : object["arguments"];
    if (arguments) {
        if (const std::string* text = arguments->stringValue()) {
            if (auto parsed = JSONValue::tryParse(*text)) call.arguments = std::move(*parsed);
            else if (!UnicodeText::trimmed(*text).empty()) call.arguments = *arguments;
        } else {
            call.arguments = *arguments;
        }
    }
    return call;
}

namespace {

std::string cut(std::string text, std::size_t limit) {
    if (UnicodeText::characterCount(text) <= limit) return text;
    return std::string(UnicodeText::characterPrefix(text, limit)) + "…";
}

}  // namespace

std::string HermesToolCalls::Call::argumentSummary(std::size_t limit) const {
    if (!arguments) return "";
    if (arguments->objectValue()) {
        if (arguments->objectValue()->empty()) return "";
        for (const char* key : {"path", "file_path", "query", "url", "pattern", "command", "name"}) {
            const JSONValue* member = (*arguments)[key];
            const std::string* text = member ? member->stringValue() : nullptr;
            if (text && !UnicodeText::trimmed(*text).empty()) return cut(normalized(*text), limit);
        }
    } else if (const std::string* text = arguments->stringValue()) {
        return cut(normalized(*text), limit);
    }
    if (!arguments->objectValue() && !arguments->arrayValue()) return "";
    try {
        return cut(arguments->serialized(), limit);
    } catch (const std::exception&) {
        return "";
    }
}

std::string HermesToolCalls::Call::summary(std::size_t limit) const {
    if (name == "terminal" && arguments && arguments->objectValue()) {
        const JSONValue* command = (*arguments)["command"];
        const std::string* text = command ? command->stringValue() : nullptr;
        if (text && !UnicodeText::trimmed(*text).empty()) return "terminal: " + std::string(UnicodeText::trimmed(*text));
    }
    return name + "(" + argumentSummary(limit) + ")";
}

}  // namespace wendro
