// OpenCode's database read as task records and transcripts, on a database laid out as OpenCode
// keeps it (the real program's database is read in the opencode main-road test).
#include "WendroConnectors/OpenCode/OpenCodeSessionReader.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

#include "Support/Files.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace wendro;
using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;

namespace {

class OpenCodeDatabase {
public:
    explicit OpenCodeDatabase(const std::string& path) : db_(path, false) {
        // The fixture's writes need no durability.
        db_.execute("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
        db_.execute(
            "CREATE TABLE session (id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT, title TEXT, time_created INTEGER,"
            " time_updated INTEGER, time_archived INTEGER);"
            "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);"
            "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, data TEXT);");
    }
    static std::int64_t ms(WallClock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    }
    void session(const std::string& id, const std::string& directory, const std::string& title, WallClock::time_point updated,
                 std::optional<std::string> parent = std::nullopt, bool archived = false) {
        db_.query("INSERT INTO session VALUES (?, ?, ?, ?, ?, ?, ?)",
                  {SQLiteValue::text(id), parent ? SQLiteValue::text(*parent) : SQLiteValue::null(),
                   SQLiteValue::text(directory), SQLiteValue::text(title), SQLiteValue::integer(ms(updated) - 60'000),
                   SQLiteValue::integer(ms(updated)), archived ? SQLiteValue::integer(ms(updated)) : SQLiteValue::null()});
    }
    void message(const std::string& id, const std::string& session, WallClock::time_point created, const std::string& data) {
        db_.query("INSERT INTO message VALUES (?, ?, ?, ?)", {SQLiteValue::text(id), SQLiteValue::text(session),
                                                              SQLiteValue::integer(ms(created)), SQLiteValue::text(data)});
    }
    void part(const std::string& id, const std::string& messageId, const std::string& data) {
        db_.query("INSERT INTO part VALUES (?, ?, ?)",
                  {SQLiteValue::text(id), SQLiteValue::text(messageId), SQLiteValue::text(data)});
    }

private:
    SQLiteDatabase db_;
};

const TaskRecord* find(const std::vector<TaskRecord>& tasks, const std::string& sessionId) {
    for (const auto& t : tasks)
        if (t.id == "acp:opencode:" + sessionId) return &t;
    return nullptr;
}

}  // namespace

TEST(OpenCodeSessionReaderTest, RecentSessionsWithTheirStatusTitleAndLastMessage) {
    testsupport::TempFolder folder;
    const std::string path = (folder / "opencode.db").string();
    OpenCodeDatabase db(path);
    const auto now = WallClock::now();
    struct Case {
        std::string id;
        WallClock::duration age;
        std::string newest;  // the newest message's data
        TaskStatus status;
    };
    const Case cases[] = {
        {"done", 10min, R"({"role":"assistant","time":{"created":1,"completed":2}})", TaskStatus::completed},
        {"busy", 2min, R"({"role":"assistant","time":{"created":1}})", TaskStatus::running},
        {"stale", 10min, R"({"role":"assistant","time":{"created":1}})", TaskStatus::completed},
        {"aborted", 1h, R"({"role":"assistant","error":{"name":"MessageAbortedError"}})", TaskStatus::interrupted},
        {"abortedLongAgo", 3 * 24h, R"({"role":"assistant","error":{"name":"MessageAbortedError"}})", TaskStatus::idle},
        {"broken", 1h, R"({"role":"assistant","error":{"data":{}}})", TaskStatus::failed},
        {"brokenLongAgo", 30h, R"({"role":"assistant","error":{"data":{}}})", TaskStatus::idle},
        {"old", 30h, R"({"role":"assistant","time":{"completed":2}})", TaskStatus::idle},
        // A question not answered yet is in the agent's hands, not done.
        {"asked", 1min, R"({"role":"user"})", TaskStatus::running},
        {"askedLongAgo", 10min, R"({"role":"user"})", TaskStatus::completed},
        {"garbled", 1min, R"(not json)", TaskStatus::completed},
    };
    for (const auto& c : cases) {
        db.session(c.id, "/home/u/app", c.id == "done" ? "Fix\nthe build" : "", now - c.age);
        db.message(c.id + "-m1", c.id, now - c.age - 1s, R"({"role":"user"})");
        db.part(c.id + "-p1", c.id + "-m1", R"({"type":"text","text":"question"})");
        db.message(c.id + "-m2", c.id, now - c.age, c.newest);
        db.part(c.id + "-p2", c.id + "-m2", R"({"type":"text","text":"the answer"})");
    }
    db.session("child", "/home/u/app", "", now, std::string("done"));
    db.session("archived", "/home/u/app", "", now, std::nullopt, true);
    db.session("ancient", "/home/u/app", "", now - 8 * 24h);
    db.session("root", "/", "", now);

    OpenCodeSessionReader reader(path);
    auto listing = reader.recentSessions(now);
    EXPECT_EQ(listing.oldestIncluded, std::nullopt);
    EXPECT_EQ(listing.tasks.size(), std::size(cases) + 1);
    for (const auto& c : cases) {
        const TaskRecord* task = find(listing.tasks, c.id);
        ASSERT_TRUE(task) << c.id;
        EXPECT_EQ(task->status, c.status) << c.id;
    }
    const TaskRecord& done = *find(listing.tasks, "done");
    EXPECT_EQ(done.title, "Fix the build");
    EXPECT_EQ(done.lastMessage, "the answer");
    EXPECT_EQ(done.projectName, "app");
    EXPECT_EQ(done.origin, TaskOrigin::desktop);
    EXPECT_EQ(done.connectorId, "opencode");
    EXPECT_TRUE(done.controllable);
    EXPECT_EQ(done.updatedAt, ProtocolJSON::timestamp(now - 10min));
    EXPECT_EQ(find(listing.tasks, "busy")->title, "app");
    EXPECT_EQ(find(listing.tasks, "garbled")->lastMessage, "question");
    EXPECT_EQ(find(listing.tasks, "root")->title, "root");
    EXPECT_EQ(find(listing.tasks, "root")->status, TaskStatus::idle);  // nothing asked yet: nothing done
    EXPECT_EQ(listing.tasks.front().id, "acp:opencode:root");          // newest first
}

TEST(OpenCodeSessionReaderTest, ExactlyTheRowLimitNamesTheOldestIncluded) {
    testsupport::TempFolder folder;
    const std::string path = (folder / "opencode.db").string();
    OpenCodeDatabase db(path);
    const auto now = WallClock::now();
    for (int i = 0; i < 200; ++i) db.session("s" + std::to_string(i), "/p", "", now - std::chrono::minutes(i));
    OpenCodeSessionReader reader(path);
    auto full = reader.recentSessions(now);
    ASSERT_EQ(full.tasks.size(), 200u);
    ASSERT_TRUE(full.oldestIncluded);
    EXPECT_EQ(OpenCodeDatabase::ms(*full.oldestIncluded), OpenCodeDatabase::ms(now - 199min));
    db.session("s200", "/p", "", now - 8 * 24h);
    EXPECT_TRUE(reader.recentSessions(now).oldestIncluded);
}

TEST(OpenCodeSessionReaderTest, TranscriptsWithPartsToolsAndImages) {
    testsupport::TempFolder folder;
    const std::string path = (folder / "opencode.db").string();
    OpenCodeDatabase db(path);
    const auto now = WallClock::now();
    db.session("s", "/p", "t", now);
    db.message("m1", "s", now - 3min, R"({"role":"user"})");
    db.part("a1", "m1", R"({"type":"text","text":"look at this"})");
    db.part("a2", "m1", R"({"type":"text","text":"hidden","synthetic":true})");
    db.part("a3", "m1", R"({"type":"file","url":"data:image/png;base64,iVBORw0KGgo="})");
    db.part("a4", "m1", R"({"type":"tool","tool":"bash"})");  // tools only count for the agent
    db.message("m2", "s", now - 2min, R"({"role":"assistant"})");
    db.part("b1", "m2", R"({"type":"text","text":"sure"})");
    db.part("b2", "m2", R"({"type":"tool","tool":"read","state":{"title":"src/main.cpp"}})");
    db.part("b3", "m2", R"({"type":"tool"})");
    db.part("b4", "m2", R"({"type":"file","url":"data:image/png;base64,iVBORw0KGgo="})");
    db.part("b5", "m2", R"({"type":"text","text":"and more"})");
    db.message("m3", "s", now - 1min, R"({"role":"system"})");

    boost::asio::io_context io;
    OpenCodeSessionReader reader(path);
    auto result = testsupport::runAwaitable(io, reader.transcript("acp:opencode:s", 40));
    EXPECT_FALSE(result.hasMore);
    ASSERT_EQ(result.entries.size(), 4u);
    EXPECT_EQ(result.entries[0].message.text, "look at this");
    EXPECT_EQ(result.entries[0].message.role, Message::Role::user);
    EXPECT_EQ(result.entries[0].images.size(), 1u);
    EXPECT_EQ(result.entries[1].message.text, "sure\nand more");
    EXPECT_TRUE(result.entries[1].images.empty());
    EXPECT_EQ(result.entries[2].message.id, "m2#b2");
    EXPECT_EQ(result.entries[2].message.text, "src/main.cpp");
    EXPECT_EQ(result.entries[3].message.text, "tool");
    EXPECT_EQ(result.entries[0].message.createdAt, ProtocolJSON::timestamp(now - 3min));

    for (const char* id : {"acp:other:s", "hermes:s", "acp:opencode:"}) {
        try {
            testsupport::runAwaitable(io, reader.transcript(id, 40));
            ADD_FAILURE() << id;
        } catch (const ConnectorError& error) {
            EXPECT_EQ(error.message(), "无法识别的 OpenCode 任务");
        }
    }
    // A file that is there but no database still fails.
    std::ofstream(folder / "garbage.db") << "not a database";
    OpenCodeSessionReader garbage((folder / "garbage.db").string());
    EXPECT_THROW(garbage.recentSessions(now), SQLiteError);
}

TEST(OpenCodeSessionReaderTest, PagesAreReadUntilTheWindowIsFull) {
    testsupport::TempFolder folder;
    const std::string path = (folder / "opencode.db").string();
    OpenCodeDatabase db(path);
    const auto now = WallClock::now();
    db.session("s", "/p", "t", now);
    for (int i = 0; i < 250; ++i) {
        db.message("m" + std::to_string(1000 + i), "s", now - std::chrono::seconds(300 - i), R"({"role":"user"})");
        db.part("p" + std::to_string(i), "m" + std::to_string(1000 + i),
                R"({"type":"text","text":"n)" + std::to_string(i) + "\"}");
    }
    OpenCodeSessionReader reader(path);
    auto window = reader.readTranscript("acp:opencode:s", 40);
    EXPECT_TRUE(window.hasEarlier);
    ASSERT_EQ(window.entries.size(), 40u);
    EXPECT_EQ(window.entries.back().message.text, "n249");
    EXPECT_EQ(window.entries.front().message.text, "n210");
}

TEST(OpenCodeSessionReaderTest, TheExecutableIsAlsoLookedForInItsOwnFolder) {
    testsupport::TempFolder home;
    struct Home : FileSystemAccess {
        std::string folder;
        std::string homeDirectory() const override { return folder; }
        bool isExecutableFile(const std::string& path) const override {
            return path.starts_with(folder) && FileSystemAccess::isExecutableFile(path);
        }
    } fs;
    fs.folder = home.str();
    EXPECT_EQ(OpenCodeSessionReader::locateExecutable(fs), std::nullopt);
    const std::string program = (home / ".opencode/bin/opencode").string();
    testsupport::writeScript(program, "");
    EXPECT_EQ(OpenCodeSessionReader::locateExecutable(fs), program);
}

// The database is where OpenCode keeps it; before OpenCode ever ran there is none, and that is no
// sessions rather than an error, as is the moment OpenCode has made the file but not its tables.
TEST(OpenCodeSessionReaderTest, TheDatabaseFollowsXdgDataHomeAndAMissingOneHasNoSessions) {
    EXPECT_EQ(OpenCodeSessionReader::databasePathFor(std::nullopt, "/home/u"), "/home/u/.local/share/opencode/opencode.db");
    EXPECT_EQ(OpenCodeSessionReader::databasePathFor("/data/", "/home/u"), "/data/opencode/opencode.db");
    EXPECT_EQ(OpenCodeSessionReader::databasePathFor("relative", "/home/u"), "/home/u/.local/share/opencode/opencode.db");
    testsupport::TempFolder folder;
    OpenCodeSessionReader reader((folder / "opencode/opencode.db").string());
    EXPECT_FALSE(reader.databaseExists());
    const auto listing = reader.recentSessions(std::chrono::system_clock::now());
    EXPECT_TRUE(listing.tasks.empty());
    EXPECT_EQ(listing.oldestIncluded, std::nullopt);

    std::filesystem::create_directories(folder / "opencode");
    SQLiteDatabase(reader.databasePath(), false).execute("CREATE TABLE __drizzle_migrations (id INTEGER PRIMARY KEY)");
    ASSERT_TRUE(reader.databaseExists());
    EXPECT_TRUE(reader.recentSessions(std::chrono::system_clock::now()).tasks.empty());
}
