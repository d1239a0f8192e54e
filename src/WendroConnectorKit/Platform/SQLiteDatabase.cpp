#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"

#include "WendroProtocol/URL.hpp"

#include <sqlite3.h>

#include <utility>
#include <sys/stat.h>

namespace wendro {

namespace {

struct Attempt {
    int code = 0;
    sqlite3* connection = nullptr;
    // SQLite reports a read-only folder that keeps it from making the -shm
    // file as READONLY_DIRECTORY rather than CANTOPEN; both mean the same here.
    bool cannotOpen() const {
        return code == SQLITE_CANTOPEN || (code == SQLITE_READONLY && connection != nullptr &&
                                           sqlite3_extended_errcode(connection) == SQLITE_READONLY_DIRECTORY);
    }
};

Attempt openConnection(const std::string& target, int flags) {
    Attempt a;
    a.code = sqlite3_open_v2(target.c_str(), &a.connection, flags, nullptr);
    if (a.code != SQLITE_OK) return a;
    if (a.connection == nullptr) return a;
    sqlite3_busy_timeout(a.connection, 200);
    a.code = sqlite3_exec(a.connection, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
    return a;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string connectionMessage(sqlite3* db) {
    const char* m = sqlite3_errmsg(db);
    return m != nullptr ? m : "";
}

}  // namespace

std::optional<std::string> columnText(const SQLiteRow& row, std::string_view column) {
    auto found = row.find(std::string(column));
    return found == row.end() ? std::nullopt : found->second.textValue();
}

std::optional<std::int64_t> columnInteger(const SQLiteRow& row, std::string_view column) {
    auto found = row.find(std::string(column));
    return found == row.end() ? std::nullopt : found->second.integerValue();
}

std::optional<std::int64_t> SQLiteValue::integerValue() const {
    if (auto v = std::get_if<std::int64_t>(&value)) return *v;
    return std::nullopt;
}

std::optional<std::string> SQLiteValue::textValue() const {
    if (auto v = std::get_if<std::string>(&value)) return *v;
    return std::nullopt;
}

SQLiteError::SQLiteError(int32_t codeValue, std::string messageValue)
    : std::runtime_error("SQLite error " + std::to_string(codeValue) + ": " + messageValue), code(codeValue),
      message(std::move(messageValue)) {}

bool SQLiteError::isBusy() const {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::string SQLiteDatabase::immutableURI(std::string_view path) {
    return "file:" + URL::percentEscaping(path, "?#%") + "?immutable=1";
}

SQLiteDatabase::SQLiteDatabase(const std::string& path, bool readOnly) {
    const int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    Attempt a = openConnection(path, flags);

    // A WAL database whose folder we cannot write cannot get its -shm file;
    // without a -wal file there is nothing unmerged, so read it as immutable.
    if (readOnly && a.cannotOpen() && fileExists(path) && !fileExists(path + "-wal")) {
        if (a.connection != nullptr) sqlite3_close_v2(a.connection);
        a = openConnection(immutableURI(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        usedImmutableFallback_ = a.code == SQLITE_OK;
    }

    if (a.code == SQLITE_OK && a.connection != nullptr) {
        handle_ = a.connection;
        return;
    }
    if (a.connection != nullptr) {
        std::string message = connectionMessage(a.connection);
        sqlite3_close_v2(a.connection);
        throw SQLiteError(a.code, std::move(message));
    }
    throw SQLiteError(a.code, "cannot open " + path);
}

SQLiteDatabase::~SQLiteDatabase() {
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

SQLiteDatabase::SQLiteDatabase(SQLiteDatabase&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), usedImmutableFallback_(other.usedImmutableFallback_) {}

SQLiteDatabase& SQLiteDatabase::operator=(SQLiteDatabase&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) sqlite3_close_v2(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        usedImmutableFallback_ = other.usedImmutableFallback_;
    }
    return *this;
}

std::vector<SQLiteRow> SQLiteDatabase::query(std::string_view sql, const std::vector<SQLiteValue>& parameters) {
    if (handle_ == nullptr) return {};
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(handle_, sql.empty() ? "" : sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK || stmt == nullptr) {
        std::string message = connectionMessage(handle_);
        if (stmt != nullptr) sqlite3_finalize(stmt);
        throw SQLiteError(rc, std::move(message));
    }

    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::int64_t>) {
                    sqlite3_bind_int64(stmt, index, v);
                } else if constexpr (std::is_same_v<T, double>) {
                    sqlite3_bind_double(stmt, index, v);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                } else if constexpr (std::is_same_v<T, SQLiteValue::Blob>) {
                    sqlite3_bind_blob64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT);
                } else {
                    sqlite3_bind_null(stmt, index);
                }
            },
            parameters[i].value);
    }

    const int columns = sqlite3_column_count(stmt);
    std::vector<SQLiteRow> rows;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        SQLiteRow row;
        for (int c = 0; c < columns; ++c) {
            const char* name = sqlite3_column_name(stmt, c);
            SQLiteValue value;
            switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER: value = SQLiteValue::integer(sqlite3_column_int64(stmt, c)); break;
            case SQLITE_FLOAT: value = SQLiteValue::real(sqlite3_column_double(stmt, c)); break;
            case SQLITE_TEXT: {
                auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                int size = sqlite3_column_bytes(stmt, c);
                value = SQLiteValue::text(text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : std::string());
                break;
            }
            case SQLITE_BLOB: {
                auto data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
                int size = sqlite3_column_bytes(stmt, c);
                value = SQLiteValue::blob(data != nullptr && size > 0 ? SQLiteValue::Blob(data, data + size)
                                                                      : SQLiteValue::Blob());
                break;
            }
            default: break;
            }
            row.insert_or_assign(name != nullptr ? name : "", std::move(value));
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        std::string message = connectionMessage(handle_);
        sqlite3_finalize(stmt);
        throw SQLiteError(rc, std::move(message));
    }
    sqlite3_finalize(stmt);
    return rows;
}

bool SQLiteDatabase::hasTable(std::string_view name) {
    return !query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {SQLiteValue::text(std::string(name))})
                .empty();
}

void SQLiteDatabase::execute(SQLStatementText sql) {
    if (handle_ == nullptr) return;
    std::string statement(sql.text);
    char* error = nullptr;
    int rc = sqlite3_exec(handle_, statement.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error != nullptr ? error : "exec failed";
        sqlite3_free(error);
        throw SQLiteError(rc, std::move(message));
    }
    sqlite3_free(error);
}

}  // namespace wendro
