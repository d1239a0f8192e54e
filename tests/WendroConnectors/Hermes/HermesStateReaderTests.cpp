#include "WendroConnectors/Hermes/HermesStateReader.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectors/Hermes/HermesMessageReader.hpp"
#include "WendroConnectors/Hermes/HermesPaths.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace wendro {
namespace {

using Time = HermesStateReader::Time;

// A state.db laid out as Hermes keeps it, with the columns each test names.
struct HermesState : ::testing::Test {
    testsupport::TempFolder dir{"wendro-hermes-state"};
    std::string hermesHome = (dir.path() / ".hermes").string();
    std::string home = dir.path().string();
    Time now = std::chrono::system_clock::now();
    double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();

    void SetUp() override { std::filesystem::create_directories(hermesHome); }
    SQLiteDatabase open() { return SQLiteDatabase(hermesHome + "/state.db", false); }
    void fullSchema() {
        open().execute(
            "CREATE TABLE sessions (id TEXT, cwd TEXT, title TEXT, started_at REAL, ended_at, last_activity_at REAL,"
            " end_reason TEXT, archived INTEGER, hidden INTEGER);"
            "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, timestamp REAL,"
            " active INTEGER, finish_reason TEXT, tool_calls TEXT);");
    }
    void session(const std::string& id, double agoSeconds, std::optional<std::string> cwd = "/work/app",
                 std::optional<std::string> endReason = std::nullopt, bool ended = false, std::string title = "") {
        open().query(
            "INSERT INTO sessions (id, cwd, title, started_at, ended_at, last_activity_at, end_reason) VALUES (?,?,?,?,?,?,?)",
            {SQLiteValue::text(id), cwd ? SQLiteValue::text(*cwd) : SQLiteValue::null(), SQLiteValue::text(title),
             SQLiteValue::real(nowSeconds - agoSeconds - 10),
             ended ? SQLiteValue::real(nowSeconds - agoSeconds) : SQLiteValue::null(),
             SQLiteValue::real(nowSeconds - agoSeconds), endReason ? SQLiteValue::text(*endReason) : SQLiteValue::null()});
    }
    void message(const std::string& session, const std::string& role, const std::string& content,
                 std::optional<std::string> finish = std::nullopt, std::optional<std::string> calls = std::nullopt,
                 double at = 1'700'000'000) {
        open().query(
            "INSERT INTO messages (session_id, role, content, timestamp, active, finish_reason, tool_calls) VALUES (?,?,?,?,1,?,?)",
            {SQLiteValue::text(session), SQLiteValue::text(role), SQLiteValue::text(content), SQLiteValue::real(at),
             finish ? SQLiteValue::text(*finish) : SQLiteValue::null(),
             calls ? SQLiteValue::text(*calls) : SQLiteValue::null()});
    }
    HermesStateReader reader() const {
        return HermesStateReader(HermesPaths(hermesHome), home, [this] { return now; });
    }
    std::map<std::string, TaskRecord> tasks() {
        std::map<std::string, TaskRecord> out;
        for (auto& task : reader().snapshot("agent-1").tasks) out[task.id] = task;
        return out;
    }
};

TEST_F(HermesState, SessionsBecomeTasksByTheirEndAndTheirLastTurn) {
    fullSchema();
    session("done", 60);
    message("done", "user", "  build\n  it ");
    message("done", "assistant", "", "tool_calls", R"([{"function":{"name":"terminal","arguments":"{}"}}])");
    message("done", "assistant", std::string("\0json:", 6) + R"([{"type":"text","text":"Built."}])", "stop", "[]");
    session("working", 60);
    message("working", "assistant", "partial", "stop", R"([{"name":"read_file"}])");
    session("failed", 3600, "/work/app", "agent_error", true);
    session("old-failure", 3 * 86'400, "/work/app", "agent_error", true);
    session("compressed", 60, "/work/app", "compression");
    session("weird-end", 60);
    open().execute("UPDATE sessions SET ended_at = 'soon' WHERE id = 'weird-end'");
    session("nowhere", 600, std::nullopt);
    session("ancient", 8 * 86'400);

    auto all = tasks();
    EXPECT_EQ(all.size(), 6u);
    EXPECT_FALSE(all.count("hermes:compressed"));
    EXPECT_FALSE(all.count("hermes:ancient"));
    const TaskRecord& done = all.at("hermes:done");
    EXPECT_EQ(done.status, TaskStatus::completed);
    EXPECT_EQ(done.title, "build it");
    EXPECT_EQ(done.lastMessage, "Built.");
    EXPECT_EQ(done.origin, TaskOrigin::desktop);
    EXPECT_EQ(done.projectName, "app");
    EXPECT_EQ(done.agentId, "agent-1");
    EXPECT_EQ(all.at("hermes:working").status, TaskStatus::running);
    EXPECT_FALSE(all.at("hermes:working").controllable);
    EXPECT_EQ(all.at("hermes:failed").status, TaskStatus::failed);
    EXPECT_EQ(all.at("hermes:old-failure").status, TaskStatus::idle);
    EXPECT_EQ(all.at("hermes:weird-end").status, TaskStatus::running) << "non-numeric ended_at counts as open";
    const TaskRecord& nowhere = all.at("hermes:nowhere");
    EXPECT_EQ(nowhere.projectPath, home);
    EXPECT_EQ(nowhere.title, "Hermes 会话") << "no own folder: not the home folder's name";

    EXPECT_EQ(reader().workingDirectory("done"), "/work/app");
    EXPECT_EQ(reader().workingDirectory("nowhere"), home);
    EXPECT_FALSE(reader().workingDirectory("unknown"));
}

// Any program of the user can write state.db: a time the system clock cannot hold reads as the epoch,
// as in the transcript, instead of overflowing.
TEST_F(HermesState, TimesBeyondTheClockReadAsTheEpoch) {
    open().execute("CREATE TABLE sessions (id TEXT, started_at REAL, last_activity_at REAL)");
    open().query("INSERT INTO sessions VALUES ('far', 1e300, 1e300)");
    auto all = tasks();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.at("hermes:far").startedAt, "1970-01-01T00:00:00Z");
    EXPECT_EQ(all.at("hermes:far").updatedAt, "1970-01-01T00:00:00Z");
}

TEST_F(HermesState, AMinimalSchemaAndBrokenOnes) {
    open().execute("CREATE TABLE sessions (id TEXT, started_at REAL)");
    open().query("INSERT INTO sessions VALUES ('s', ?)", {SQLiteValue::real(nowSeconds - 30)});
    auto all = tasks();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.at("hermes:s").projectPath, home);
    EXPECT_EQ(all.at("hermes:s").status, TaskStatus::running) << "no message columns: the turn is not known to be over";

    const auto schemaError = [this] {
        try {
            reader().snapshot("agent-1");
        } catch (const HermesSchemaError& error) {
            return error.message;
        }
        return std::string("none");
    };
    open().execute("DROP TABLE sessions; CREATE TABLE sessions (id TEXT, cwd TEXT)");
    EXPECT_EQ(schemaError(), "sessions 表没有任何时间列");
    open().execute("DROP TABLE sessions; CREATE TABLE sessions (cwd TEXT)");
    EXPECT_EQ(schemaError(), "sessions 表缺 id 列");
    open().execute("DROP TABLE sessions");
    EXPECT_EQ(schemaError(), "state.db 里没有 sessions 表");

    std::filesystem::remove(hermesHome + "/state.db");
    try {
        reader().snapshot("agent-1");
        ADD_FAILURE();
    } catch (const SessionSourceUnavailable& error) {
        EXPECT_EQ(error.message, "未找到 Hermes 数据库：" + hermesHome + "/state.db");
    }
    EXPECT_FALSE(reader().workingDirectory("s"));
}

TEST(HermesContent, TextImagesAndToolCalls) {
    const std::string png = "data:image/png;base64,iVBORw0KGgo=";
    auto content = HermesStateReader::decodeContent(
        std::string("\0json:", 6) +
        R"([{"type":"text","text":"a"},{"type":"input_text","text":"b"},{"type":"image_url","image_url":{"url":")" + png +
        R"("}},{"type":"tool","text":"no"}])");
    ASSERT_TRUE(content);
    EXPECT_EQ(HermesStateReader::contentText(*content), "a\nb");
    EXPECT_EQ(HermesStateReader::contentImages(*content).size(), 1u);
    EXPECT_FALSE(HermesStateReader::decodeContent(std::string("\0json:", 6) + "{broken"));
    EXPECT_EQ(HermesStateReader::contentText(*HermesStateReader::decodeContent("plain")), "plain");
    EXPECT_EQ(HermesStateReader::contentText(JSONValue::parse(R"({"content":{"text":"deep"}})")), "deep");

    const auto summaries = [](std::string_view text) {
        std::vector<std::string> out;
        for (const auto& call : HermesToolCalls::parse(text)) out.push_back(call.summary(HermesToolCalls::summaryLimit));
        return out;
    };
    EXPECT_EQ(summaries(R"([{"function":{"name":"terminal","arguments":"{\"command\":\" ls -la \"}"}},
        {"name":"read_file","arguments":{"path":"/tmp/a   b.txt"}},{"name":"read_file","arguments":{"x":1}},
        {"name":"read_file"},{"name":"  "},{"name":"search","arguments":"just text"}])"),
              (std::vector<std::string>{"terminal: ls -la", "read_file(/tmp/a b.txt)", "read_file({\"x\":1})", "read_file()",
                                        "search(just text)"}));
    EXPECT_EQ(summaries(R"([{"name":"read","arguments":{"path":")" + std::string(100, 'p') + R"("}}])")[0],
              "read(" + std::string(80, 'p') + "…)");
    EXPECT_TRUE(summaries("not json").empty());
    EXPECT_TRUE(summaries(R"({"name":"x"})").empty());
}

TEST_F(HermesState, TheTranscriptReadsNewestPagesAndShowsToolCalls) {
    fullSchema();
    message(
        "t", "user",
        std::string("\0json:", 6) + R"([{"type":"input_image","image_url":")" + "data:image/png;base64,iVBORw0KGgo=" + R"("}])",
        std::nullopt, std::nullopt, 1'700'000'000);
    message("t", "assistant", "", "tool_calls", R"([{"function":{"name":"terminal","arguments":"{\"command\":\"ls -la\"}"}}])",
            1'700'000'001);
    message("t", "tool", "ignored", std::nullopt, std::nullopt, 1'700'000'002);
    message("t", "assistant", "All done.", "stop", std::nullopt, 1'700'000'003);
    HermesMessageReader reader([this] { return HermesPaths(hermesHome); });
    boost::asio::io_context io;
    auto transcript = testsupport::runAwaitable(io, reader.transcript("hermes:t", 40));
    std::vector<std::string> lines;
    for (const auto& entry : transcript.entries)
        lines.push_back(entry.message.id + " " + std::string(rawValue(entry.message.role)) + " " + entry.message.text);
    EXPECT_EQ(lines, (std::vector<std::string>{"1 user ", "2#1 tool terminal: ls -la", "4 agent All done."}));
    EXPECT_EQ(transcript.entries[0].images.size(), 1u);
    EXPECT_EQ(transcript.entries[0].message.createdAt, "2023-11-14T22:13:20Z");
    EXPECT_FALSE(transcript.hasMore);

    // 250 messages, limit 40: the newest 40 and a flag for the rest.
    for (int i = 0; i < 250; ++i)
        message("long", i % 2 ? "assistant" : "user", "m" + std::to_string(i), std::nullopt, std::nullopt, 1e9 + i);
    auto window = testsupport::runAwaitable(io, reader.transcript("hermes:long", 40));
    ASSERT_EQ(window.entries.size(), 40u);
    EXPECT_EQ(window.entries.back().message.text, "m249");
    EXPECT_TRUE(window.hasMore);

    const auto failure = [&](const std::string& id) {
        try {
            testsupport::runAwaitable(io, reader.transcript(id, 40));
        } catch (const ConnectorError& error) {
            return error.message();
        }
        return std::string("none");
    };
    EXPECT_EQ(failure("pi:t"), "任务 id 不属于 hermes：pi:t");
    open().execute("DROP TABLE messages; CREATE TABLE messages (id INTEGER, session_id TEXT)");
    EXPECT_EQ(failure("hermes:t"), "Hermes 数据库的 messages 表结构不认识");
    std::filesystem::remove(hermesHome + "/state.db");
    EXPECT_EQ(failure("hermes:t"), "没找到 Hermes 数据库");
}

}  // namespace
}  // namespace wendro
