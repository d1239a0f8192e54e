#pragma once

// A thin wrapper over the SQLite C API for reading the databases that agents
// keep (and may be writing at the same time). Values reach SQL only as bound
// parameters.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace wendro {

struct SQLiteValue {
    using Blob = std::vector<std::uint8_t>;
    struct Null {
        bool operator==(const Null&) const = default;
    };
    std::variant<std::int64_t, double, std::string, Blob, Null> value = Null{};

    static SQLiteValue integer(std::int64_t v) { return {v}; }
    static SQLiteValue real(double v) { return {v}; }
    static SQLiteValue text(std::string v) { return {std::move(v)}; }
    static SQLiteValue blob(Blob v) { return {std::move(v)}; }
    static SQLiteValue null() { return {Null{}}; }

    std::optional<std::int64_t> integerValue() const;
    std::optional<std::string> textValue() const;
    bool isNull() const { return std::holds_alternative<Null>(value); }

    bool operator==(const SQLiteValue&) const = default;
};

using SQLiteRow = std::map<std::string, SQLiteValue>;

// A column of a row as text or as an integer; none when it is missing or of another type.
std::optional<std::string> columnText(const SQLiteRow& row, std::string_view column);
std::optional<std::int64_t> columnInteger(const SQLiteRow& row, std::string_view column);

class SQLiteError : public std::runtime_error {
public:
    SQLiteError(int32_t code, std::string message);
    int32_t code;
    std::string message;
    // "SQLite error <code>: <message>"
    std::string description() const { return what(); }
    // Another connection holds the database (busy) or a table of it (locked): a writer at work,
    // which passes.
    bool isBusy() const;
};

// SQL that is part of the program: only string literals convert to it, so a
// statement can never be assembled from outside text.
struct SQLStatementText {
    template <std::size_t N>
    consteval SQLStatementText(const char (&literal)[N]) : text(literal, N - 1) {}
    std::string_view text;
};

class SQLiteDatabase {
public:
    // Opens read-only, or read-write with create; runs a probe so that a file
    // that is no database fails here. Throws SQLiteError.
    SQLiteDatabase(const std::string& path, bool readOnly);
    ~SQLiteDatabase();
    SQLiteDatabase(SQLiteDatabase&& other) noexcept;
    SQLiteDatabase& operator=(SQLiteDatabase&& other) noexcept;
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    // The rows of one statement; parameters bind to ?1, ?2, ... in order.
    std::vector<SQLiteRow> query(std::string_view sql, const std::vector<SQLiteValue>& parameters = {});
    // One or more fixed statements without parameters or rows.
    void execute(SQLStatementText sql);
    // Whether the database has this table yet: one that its program is still creating may not.
    bool hasTable(std::string_view name);

    bool usedImmutableFallback() const { return usedImmutableFallback_; }

    // "file:" + path with "#", "?" and "%" escaped + "?immutable=1".
    static std::string immutableURI(std::string_view path);

private:
    sqlite3* handle_ = nullptr;
    bool usedImmutableFallback_ = false;
};

}  // namespace wendro
