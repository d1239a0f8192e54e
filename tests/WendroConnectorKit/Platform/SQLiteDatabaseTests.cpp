#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"

#include "WendroConnectorKit/PlatformTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {
namespace {

// Re-run as another user: open the database read-only and report on stdout.
const bool childEntered = testsupport::childEntry("WENDRO_SQLITE_CHILD", [](const char* path) {
    try {
        SQLiteDatabase db(path, true);
        auto rows = db.query("SELECT a FROM t ORDER BY a");
        std::string values;
        for (auto& r : rows) values += " " + std::to_string(*r.at("a").integerValue());
        std::printf("ok fallback=%d rows=%s\n", db.usedImmutableFallback() ? 1 : 0, values.c_str());
    } catch (const SQLiteError& e) {
        std::printf("error %d %s\n", e.code, e.message.c_str());
    }
});

void sqlite3Cli(const std::string& db, const std::string& sql) {
    SpawnOptions o;
    o.executable = "sqlite3";
    o.arguments = {db, sql};
    auto run = testsupport::runCaptured(o);
    ASSERT_TRUE(run.exit.success()) << run.err;
}

std::string openAsNobody(const std::string& path) {
    return testsupport::runSelfAsChild({{"WENDRO_SQLITE_CHILD", path}}, true).out;
}

class SQLiteDatabaseTest : public ::testing::Test {
protected:
    testsupport::TempFolder dir;
};

TEST_F(SQLiteDatabaseTest, ReadOnlyWALDatabaseInAFolderWeCannotWrite) {
    if (!testsupport::canDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    // Folder readable by nobody but not writable: no -shm file can be made.
    const std::string folder = dir / "ro a#b?c%d";
    std::filesystem::create_directory(folder);
    const std::string db = folder + "/state.db";
    sqlite3Cli(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);");
    ASSERT_FALSE(std::filesystem::exists(db + "-wal"));
    ::chmod(dir.str().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);

    // The escaped URI reaches the file although its folder has "#", "?" and "%".
    EXPECT_EQ(openAsNobody(db), "ok fallback=1 rows= 1 2\n");

    // With a -wal file beside it there may be unmerged pages: no fallback.
    test::writeFile(db + "-wal", "");
    EXPECT_EQ(openAsNobody(db).substr(0, 9), "error 14 ");
}

TEST_F(SQLiteDatabaseTest, OpenFailures) {
    try {
        SQLiteDatabase db(dir / "missing.db", true);
        FAIL() << "opened a missing file";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code, 14);
        EXPECT_EQ(e.description(), "SQLite error 14: " + e.message);
    }
    // Not a database: the probe fails at open time.
    test::writeFile(dir / "notes.db", std::string(4096, 'x'));
    try {
        SQLiteDatabase db(dir / "notes.db", true);
        FAIL() << "opened a file that is no database";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code, 26);
        EXPECT_EQ(e.message, "file is not a database");
    }
}

TEST_F(SQLiteDatabaseTest, ImmutableURIEscapesOnlyTheThreeCharacters) {
    EXPECT_EQ(SQLiteDatabase::immutableURI("/a b/#x?y%z&é=1.db"), "file:/a b/%23x%3Fy%25z&é=1.db?immutable=1");
}

TEST_F(SQLiteDatabaseTest, QueriesBindParametersAndMapColumns) {
    const std::string path = dir / "rw.db";
    {
        SQLiteDatabase db(path, false);
        EXPECT_FALSE(db.usedImmutableFallback());
        db.execute(
            "CREATE TABLE t(id INTEGER, name TEXT, score REAL, data BLOB); "
            "INSERT INTO t VALUES (1, 'a', 1.5, x''), (2, 'b''; DROP TABLE t; --', NULL, x'00ff');");
    }
    SQLiteDatabase db(path, true);
    // Text that looks like SQL stays a value.
    auto rows = db.query("SELECT * FROM t WHERE name = ?1 OR id = ?2 ORDER BY id",
                         {SQLiteValue::text("b'; DROP TABLE t; --"), SQLiteValue::integer(1)});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("id"), SQLiteValue::integer(1));
    EXPECT_EQ(rows[0].at("score"), SQLiteValue::real(1.5));
    EXPECT_EQ(rows[0].at("data"), SQLiteValue::blob({}));  // zero-length blob is a blob, not null
    EXPECT_EQ(rows[1].at("name").textValue(), "b'; DROP TABLE t; --");
    EXPECT_TRUE(rows[1].at("score").isNull());
    EXPECT_EQ(rows[1].at("data"), SQLiteValue::blob({0x00, 0xff}));

    auto same = db.query("SELECT 1 AS x, 'later' AS x");
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].size(), 1u);
    EXPECT_EQ(same[0].at("x"), SQLiteValue::text("later"));

    auto nulls = db.query("SELECT ?1 AS n, ?2 AS b", {SQLiteValue::null(), SQLiteValue::blob({1, 2})});
    EXPECT_TRUE(nulls[0].at("n").isNull());
    EXPECT_EQ(nulls[0].at("b"), SQLiteValue::blob({1, 2}));

    try {
        db.query("");
        FAIL();
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code, 0);
    }
    try {
        db.query("SELEKT 1");
        FAIL();
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_NE(e.message.find("syntax error"), std::string::npos);
    }
    // A read-only connection refuses writes when stepping.
    EXPECT_THROW(db.query("INSERT INTO t VALUES (3, 'c', 0, NULL)"), SQLiteError);
    try {
        db.execute("DELETE FROM t");
        FAIL();
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code, 8);
    }
    EXPECT_EQ(SQLiteValue::integer(3).textValue(), std::nullopt);
    EXPECT_EQ(SQLiteValue::text("3").integerValue(), std::nullopt);
}

TEST_F(SQLiteDatabaseTest, ReadsALiveWALDatabaseBesideItsWriter) {
    const std::string path = dir / "live.db";
    SQLiteDatabase writer(path, false);
    writer.execute("PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES (7);");
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    SQLiteDatabase reader(path, true);
    EXPECT_FALSE(reader.usedImmutableFallback());
    EXPECT_EQ(reader.query("SELECT a FROM t")[0].at("a"), SQLiteValue::integer(7));
}

}  // namespace
}  // namespace wendro
