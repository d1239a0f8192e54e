#pragma once

// Codex's state and history databases in a Codex home, with the columns of Codex's own schema
// that the host reads (plus a few Codex always fills), and rows put in them as a test needs.

#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace wendro::testing {

class CodexDatabases {
public:
    explicit CodexDatabases(const std::filesystem::path& home)
        : state_((home / "state_5.sqlite").string(), false), history_((home / "thread_history_1.sqlite").string(), false) {
        state_.execute("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
        state_.execute(
            "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, source TEXT, cwd TEXT, title TEXT,"
            " archived INTEGER, first_user_message TEXT, model TEXT, reasoning_effort TEXT, created_at_ms INTEGER,"
            " updated_at_ms INTEGER, name TEXT);"
            "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, position INTEGER, created_at_ms INTEGER,"
            " updated_at_ms INTEGER);"
            "CREATE TABLE project_roots (project_id TEXT, position INTEGER, path TEXT, PRIMARY KEY (project_id, position));");
        history_.execute("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
        history_.execute(
            "CREATE TABLE thread_turns (thread_id TEXT, turn_id TEXT, rollout_ordinal INTEGER, status TEXT,"
            " PRIMARY KEY (thread_id, turn_id));"
            "CREATE TABLE thread_items (thread_id TEXT, turn_id TEXT, item_id TEXT, rollout_ordinal INTEGER,"
            " created_at_ms INTEGER, item_json TEXT, item_type TEXT, updated_at_ordinal INTEGER,"
            " PRIMARY KEY (thread_id, turn_id, item_id));");
    }

    struct Thread {
        std::string id;
        std::string cwd = "/work/project";
        SQLiteValue name = SQLiteValue::null();
        SQLiteValue title = SQLiteValue::text("");
        SQLiteValue firstUserMessage = SQLiteValue::text("");
        SQLiteValue createdAt = SQLiteValue::null();
        SQLiteValue updatedAt = SQLiteValue::null();
        SQLiteValue model = SQLiteValue::null();
        SQLiteValue effort = SQLiteValue::null();
        std::string source = "cli";
        std::int64_t archived = 0;
    };
    void thread(const Thread& t) {
        state_.query(
            "INSERT INTO threads VALUES (?, '/r.jsonl', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {SQLiteValue::text(t.id), SQLiteValue::text(t.source), SQLiteValue::text(t.cwd), t.title,
             SQLiteValue::integer(t.archived), t.firstUserMessage, t.model, t.effort, t.createdAt, t.updatedAt, t.name});
    }
    void turn(const std::string& thread, std::int64_t ordinal, const std::string& status) {
        history_.query("INSERT INTO thread_turns VALUES (?, ?, ?, ?)",
                       {SQLiteValue::text(thread), SQLiteValue::text("turn" + std::to_string(ordinal)),
                        SQLiteValue::integer(ordinal), SQLiteValue::text(status)});
    }
    void item(const std::string& thread, const std::string& id, const std::string& type, SQLiteValue json, std::int64_t ordinal,
              SQLiteValue createdAt = SQLiteValue::integer(1'700'000'000'000)) {
        history_.query("INSERT INTO thread_items VALUES (?, 't', ?, ?, ?, ?, ?, ?)",
                       {SQLiteValue::text(thread), SQLiteValue::text(id), SQLiteValue::integer(ordinal), createdAt,
                        std::move(json), SQLiteValue::text(type), SQLiteValue::integer(ordinal)});
    }
    void project(const std::string& id, SQLiteValue name, std::int64_t updated, const std::string& root) {
        state_.query("INSERT INTO projects VALUES (?, ?, 0, 0, ?)",
                     {SQLiteValue::text(id), std::move(name), SQLiteValue::integer(updated)});
        state_.query("INSERT INTO project_roots VALUES (?, 0, ?)", {SQLiteValue::text(id), SQLiteValue::text(root)});
        state_.query("INSERT INTO project_roots VALUES (?, 1, '/second/root')", {SQLiteValue::text(id)});
    }

private:
    SQLiteDatabase state_;
    SQLiteDatabase history_;
};

}  // namespace wendro::testing
