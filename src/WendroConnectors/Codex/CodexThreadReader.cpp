#include "WendroConnectors/Codex/CodexThreadReader.hpp"

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"

namespace wendro {

namespace {

using WallClock = CodexThreadReader::WallClock;

std::optional<std::string> textOf(const SQLiteRow& row, const char* column) { return columnText(row, column); }
std::optional<std::int64_t> integerOf(const SQLiteRow& row, const char* column) { return columnInteger(row, column); }
WallClock::time_point timeOf(std::int64_t milliseconds) { return SessionFormatting::timeOfMilliseconds(milliseconds); }
std::string isoText(std::int64_t milliseconds) { return SessionFormatting::timestampOfMilliseconds(milliseconds); }

std::optional<std::string> titleOf(const SQLiteRow& row) {
    for (const char* column : {"name", "title", "first_user_message"}) {
        auto text = textOf(row, column);
        if (!text) continue;
        std::string words = UnicodeText::collapsedWhiteSpace(*text);
        if (!words.empty()) return words;
    }
    return std::nullopt;
}

// A history database that is not there yet has no turns and no answers.
std::vector<SQLiteRow> historyRows(SQLiteDatabase* history, std::string_view sql, const std::string& threadId) {
    if (!history) return {};
    return history->query(sql, {SQLiteValue::text(threadId)});
}

// Codex makes a database's file before its tables: until they are there it is being written.
void requireTables(SQLiteDatabase& database, std::initializer_list<std::string_view> tables) {
    for (std::string_view table : tables)
        if (!database.hasTable(table)) throw SessionSourceBusy("Codex has not yet made its table " + std::string(table));
}

std::optional<TaskRecord> threadRecord(const SQLiteRow& row, SQLiteDatabase* history, const std::string& agentId,
                                       WallClock::time_point now) {
    auto id = textOf(row, "id");
    auto cwd = textOf(row, "cwd");
    auto updated = integerOf(row, "updated_at_ms");
    if (!id || !cwd || !updated) return std::nullopt;
    const std::int64_t created = integerOf(row, "created_at_ms").value_or(*updated);

    auto turns = historyRows(history,
                             "SELECT status FROM thread_turns WHERE thread_id = ? ORDER BY rollout_ordinal DESC LIMIT 1", *id);
    std::optional<std::string> turnStatus = turns.empty() ? std::nullopt : textOf(turns.front(), "status");
    auto answers = historyRows(history,
                               "SELECT item_json FROM thread_items\n"
                               "WHERE thread_id = ? AND item_type = 'agentMessage'\n"
                               "ORDER BY rollout_ordinal DESC, updated_at_ordinal DESC LIMIT 1",
                               *id);
    std::optional<std::string> answer = answers.empty() ? std::nullopt : textOf(answers.front(), "item_json");

    TaskRecord record;
    record.id = "codex:" + *id;
    record.agentId = agentId;
    record.source = TaskSource::codex;
    record.projectPath = *cwd;
    record.projectName = SessionFormatting::projectName(*cwd);
    record.title = std::string(
        UnicodeText::characterPrefix(titleOf(row).value_or(record.projectName), SessionFormatting::shortTextLimit));
    record.status = CodexThreadReader::taskStatus(turnStatus, timeOf(*updated), now);
    if (auto last = CodexThreadReader::lastMessageText(answer))
        record.lastMessage = std::string(UnicodeText::characterPrefix(*last, SessionFormatting::mediumTextLimit));
    record.origin = TaskOrigin::desktop;
    record.controllable = record.status != TaskStatus::running;
    record.startedAt = isoText(created);
    record.updatedAt = isoText(*updated);
    if (auto model = textOf(row, "model"); model && isValidModelID(*model)) record.model = std::move(*model);
    if (auto effort = textOf(row, "reasoning_effort"); effort && isValidEffort(*effort)) record.effort = std::move(*effort);
    return record;
}

}  // namespace

std::optional<CodexThreadReader> CodexThreadReader::make(const CodexPaths& paths, Now now, const FileSystemAccess& fs) {
    auto state = paths.stateDatabase(fs);
    if (!state) return std::nullopt;
    return CodexThreadReader{std::move(*state), paths.threadHistoryDatabase(fs), std::move(now)};
}

TaskStatus CodexThreadReader::taskStatus(std::optional<std::string_view> turnStatus, WallClock::time_point updatedAt,
                                         WallClock::time_point now) {
    if (now - updatedAt > SessionFormatting::oneDay) return TaskStatus::idle;
    if (!turnStatus) return TaskStatus::idle;
    if (*turnStatus == "inProgress") return TaskStatus::running;
    if (*turnStatus == "failed") return TaskStatus::failed;
    if (*turnStatus == "interrupted") return TaskStatus::interrupted;
    if (*turnStatus == "completed") return TaskStatus::completed;
    return TaskStatus::idle;
}

std::optional<std::string> CodexThreadReader::lastMessageText(std::optional<std::string_view> itemJSON) {
    if (!itemJSON) return std::nullopt;
    auto item = JSONValue::tryParse(*itemJSON);
    if (!item || !item->objectValue()) return std::nullopt;
    const JSONValue* text = (*item)["text"];
    if (!text || !text->stringValue() || UnicodeText::trimmed(*text->stringValue()).empty()) return std::nullopt;
    return *text->stringValue();
}

std::vector<TaskRecord> CodexThreadReader::recentThreads(const std::string& agentId) const {
    SQLiteDatabase state(stateDatabasePath, true);
    requireTables(state, {"threads"});
    std::optional<SQLiteDatabase> history;
    if (historyDatabasePath) {
        history.emplace(*historyDatabasePath, true);
        requireTables(*history, {"thread_turns", "thread_items"});
    }
    const WallClock::time_point current = now ? now() : WallClock::now();
    const std::int64_t cutoff = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    (current - SessionFormatting::recentWindow).time_since_epoch())
                                    .count();
    auto rows = state.query(
        "SELECT id, cwd, name, title, first_user_message, created_at_ms, updated_at_ms, model, reasoning_effort\n"
        "FROM threads\n"
        "WHERE archived = 0 AND source NOT LIKE '{%' AND updated_at_ms > ?\n"
        "ORDER BY updated_at_ms DESC\n"
        "LIMIT ?",
        {SQLiteValue::integer(cutoff), SQLiteValue::integer(maxThreads)});
    std::vector<TaskRecord> records;
    for (const auto& row : rows)
        if (auto record = threadRecord(row, history ? &*history : nullptr, agentId, current))
            records.push_back(std::move(*record));
    return records;
}

std::vector<Project> CodexThreadReader::projects(const std::string& agentId) const {
    SQLiteDatabase state(stateDatabasePath, true);
    requireTables(state, {"projects", "project_roots"});
    auto rows = state.query(
        "SELECT p.name AS name, r.path AS path, p.updated_at_ms AS updated_at_ms\n"
        "FROM projects p\n"
        "JOIN project_roots r ON r.project_id = p.id AND r.position = 0\n"
        "ORDER BY p.updated_at_ms DESC\n"
        "LIMIT 30");
    std::vector<Project> projects;
    for (const auto& row : rows) {
        auto path = textOf(row, "path");
        auto updated = integerOf(row, "updated_at_ms");
        if (!path || !updated) continue;
        std::string name = textOf(row, "name").value_or(SessionFormatting::projectName(*path));
        projects.push_back(Project{.agentId = agentId,
                                   .path = *path,
                                   .name = std::move(name),
                                   .lastUsedAt = isoText(*updated),
                                   .pinned = false,
                                   .autoApprove = std::nullopt});
    }
    return projects;
}

SessionSnapshot CodexThreadReaderSource::snapshot(const std::string& agentId) {
    const std::string home = codexHome_();
    auto reader = CodexThreadReader::make(CodexPaths(home), now_);
    if (!reader) throw SessionSourceUnavailable("未找到 Codex 数据库：" + home);
    SessionSnapshot snapshot;
    snapshot.tasks = reader->recentThreads(agentId);
    snapshot.projects = reader->projects(agentId);
    return snapshot;
}

}  // namespace wendro
