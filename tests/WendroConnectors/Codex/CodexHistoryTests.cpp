// Codex's state and history databases read as task records, projects and transcripts, on
// databases laid out as Codex 0.177 keeps them (the real program's files are read in the Codex
// main-road tests).
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"
#include "WendroConnectors/Codex/CodexDatabases.hpp"
#include "WendroConnectors/Codex/CodexMessageReader.hpp"
#include "WendroConnectors/Codex/CodexThreadReader.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace wendro;
using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;
using wendro::testing::CodexDatabases;

namespace {

std::int64_t ms(WallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

const TaskRecord* find(const std::vector<TaskRecord>& tasks, const std::string& threadId) {
    for (const auto& t : tasks)
        if (t.id == "codex:" + threadId) return &t;
    return nullptr;
}

SQLiteValue text(std::string value) { return SQLiteValue::text(std::move(value)); }
SQLiteValue at(WallClock::time_point t) { return SQLiteValue::integer(ms(t)); }

class CodexHistoryTest : public ::testing::Test {
protected:
    testsupport::TempFolder home{"codex-history"};
    CodexDatabases db{home.path()};
    // Whole milliseconds, as Codex stores them.
    WallClock::time_point now = WallClock::time_point(std::chrono::milliseconds(ms(WallClock::now())));

    CodexThreadReader reader() {
        auto made = CodexThreadReader::make(CodexPaths(home.str()), [this] { return now; });
        if (!made) throw std::runtime_error("no reader");
        return *made;
    }
    MessageReader::Transcript transcript(const std::string& thread, std::int64_t limit = 40, int* pages = nullptr) {
        return CodexMessageReader::readTranscript(CodexPaths(home.str()), "codex:" + thread, limit, "/home/u", pages);
    }
    static std::vector<std::string> texts(const MessageReader::Transcript& t) {
        std::vector<std::string> out;
        for (const auto& e : t.entries) out.push_back(e.message.text);
        return out;
    }
};

}  // namespace

TEST_F(CodexHistoryTest, RecentThreadsBecomeDesktopTasks) {
    db.thread({.id = "t1",
               .cwd = "/work/app",
               .title = text("say hi"),
               .firstUserMessage = text("say hi"),
               .createdAt = at(now - 2h),
               .updatedAt = at(now - 1h),
               .model = text("gpt-6"),
               .effort = text("high")});
    db.turn("t1", 1, "inProgress");
    db.turn("t1", 14, "completed");
    db.item("t1", "a1", "agentMessage", text(R"({"type":"agentMessage","text":"first"})"), 9);
    db.item("t1", "a2", "agentMessage", text(R"({"type":"agentMessage","text":"  the answer\n"})"), 20);
    db.item("t1", "u1", "userMessage", text(R"({"type":"userMessage","text":"later but no answer"})"), 21);

    auto tasks = reader().recentThreads("agent-1");
    ASSERT_EQ(tasks.size(), 1u);
    const TaskRecord& t = tasks[0];
    EXPECT_EQ(t.id, "codex:t1");
    EXPECT_EQ(t.agentId, "agent-1");
    EXPECT_EQ(t.source, TaskSource::codex);
    EXPECT_EQ(t.title, "say hi");
    EXPECT_EQ(t.projectPath, "/work/app");
    EXPECT_EQ(t.projectName, "app");
    EXPECT_EQ(t.status, TaskStatus::completed);
    EXPECT_EQ(t.lastMessage, "  the answer\n");
    EXPECT_EQ(t.origin, TaskOrigin::desktop);
    EXPECT_TRUE(t.controllable);
    EXPECT_EQ(t.startedAt, ProtocolJSON::timestamp(now - 2h));
    EXPECT_EQ(t.updatedAt, ProtocolJSON::timestamp(now - 1h));
    EXPECT_EQ(t.model, "gpt-6");
    EXPECT_EQ(t.effort, "high");
    EXPECT_FALSE(t.pendingRequest);
}

TEST_F(CodexHistoryTest, StatusComesFromTheLastTurnUnlessTheThreadIsADayOld) {
    struct Case {
        std::string id;
        std::optional<std::string> turn;
        WallClock::duration age;
        TaskStatus status;
        bool controllable;
    };
    const Case cases[] = {
        {"busy", "inProgress", 1min, TaskStatus::running, false}, {"stale", "inProgress", 25h, TaskStatus::idle, true},
        {"failed", "failed", 1h, TaskStatus::failed, true},       {"stopped", "interrupted", 1h, TaskStatus::interrupted, true},
        {"done", "completed", 1h, TaskStatus::completed, true},   {"odd", "somethingNew", 1h, TaskStatus::idle, true},
        {"fresh", std::nullopt, 1h, TaskStatus::idle, true},
    };
    for (const auto& c : cases) {
        db.thread({.id = c.id, .updatedAt = at(now - c.age)});
        if (c.turn) db.turn(c.id, 1, *c.turn);
    }
    auto tasks = reader().recentThreads("a");
    for (const auto& c : cases) {
        const TaskRecord* t = find(tasks, c.id);
        ASSERT_TRUE(t) << c.id;
        EXPECT_EQ(t->status, c.status) << c.id;
        EXPECT_EQ(t->controllable, c.controllable) << c.id;
    }
}

TEST_F(CodexHistoryTest, WhichThreadsAreListedAndInWhatOrder) {
    const auto cutoff = now - 604'800s;
    db.thread({.id = "atCutoff", .updatedAt = at(cutoff)});
    db.thread({.id = "justInside", .updatedAt = at(cutoff + 1ms)});
    db.thread({.id = "newest", .updatedAt = at(now)});
    db.thread({.id = "archived", .updatedAt = at(now), .archived = 1});
    db.thread({.id = "subAgent", .updatedAt = at(now), .source = R"({"subagent":"review"})"});
    db.thread({.id = "noTime", .updatedAt = SQLiteValue::null()});
    db.thread({.id = "textTime", .updatedAt = text("yesterday")});
    auto tasks = reader().recentThreads("a");
    std::vector<std::string> ids;
    for (const auto& t : tasks) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"codex:newest", "codex:justInside"}));
    // Without a creation time the update time stands in.
    EXPECT_EQ(tasks[1].startedAt, ProtocolJSON::timestamp(cutoff + 1ms));
}

TEST_F(CodexHistoryTest, TitlesModelsAndLastMessages) {
    const std::string hundred(100, 'x');
    db.thread({.id = "words",
               .name = text("   "),
               .title = SQLiteValue::null(),
               .firstUserMessage = text("fix\n   the  bug"),
               .updatedAt = at(now)});
    db.thread({.id = "named", .name = text("My thread"), .title = text("other"), .updatedAt = at(now)});
    db.thread({.id = "long", .firstUserMessage = text(hundred), .updatedAt = at(now)});
    db.thread({.id = "untitled",
               .cwd = "/work/quiet/",
               .updatedAt = at(now),
               .model = text("-rm"),
               .effort = text("way too much effort!")});
    db.item("words", "a", "agentMessage", text(R"({"text":"   "})"), 1);
    db.item("named", "a", "agentMessage", text("not json"), 1);
    db.item("long", "a", "agentMessage", text(R"({"text":")" + std::string(600, 'y') + R"("})"), 1);
    auto tasks = reader().recentThreads("a");
    EXPECT_EQ(find(tasks, "words")->title, "fix the bug");
    EXPECT_EQ(find(tasks, "words")->lastMessage, std::nullopt);
    EXPECT_EQ(find(tasks, "named")->title, "My thread");
    EXPECT_EQ(find(tasks, "named")->lastMessage, std::nullopt);
    EXPECT_EQ(find(tasks, "long")->title, std::string(80, 'x'));
    EXPECT_EQ(find(tasks, "long")->lastMessage, std::string(500, 'y'));
    EXPECT_EQ(find(tasks, "untitled")->title, "quiet");
    EXPECT_EQ(find(tasks, "untitled")->model, std::nullopt);
    EXPECT_EQ(find(tasks, "untitled")->effort, std::nullopt);
}

TEST_F(CodexHistoryTest, ProjectsWithTheirFirstRoot) {
    db.project("p1", text("Website"), 2'000, "/work/site");
    db.project("p2", SQLiteValue::null(), 3'000, "/work/api/");
    auto projects = reader().projects("a");
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_EQ(projects[0], (Project{.agentId = "a",
                                    .path = "/work/api/",
                                    .name = "api",
                                    .lastUsedAt = "1970-01-01T00:00:03Z",
                                    .pinned = false,
                                    .autoApprove = std::nullopt}));
    EXPECT_EQ(projects[1].name, "Website");
    EXPECT_EQ(projects[1].path, "/work/site");
}

TEST(CodexHistorySourceTest, NoReaderWithoutBothDatabases) {
    testsupport::TempFolder home{"codex-history"};
    std::ofstream(home / "thread_history_1.sqlite").put('\0');
    EXPECT_FALSE(CodexThreadReader::make(CodexPaths(home.str()), {}));
    CodexThreadReaderSource source([&] { return home.str(); }, {});
    try {
        source.snapshot("a");
        FAIL() << "no databases, no snapshot";
    } catch (const SessionSourceUnavailable& unavailable) {
        EXPECT_EQ(unavailable.message, "未找到 Codex 数据库：" + home.str());
    }
}

// Codex makes its history database with the first turn, and each database's file before its
// tables: a home with the state alone reads, one whose tables are not made yet is busy.
TEST_F(CodexHistoryTest, AHomeBeforeItsFirstTurnReadsAndOneBeingMadeIsBusy) {
    std::filesystem::remove(home / "thread_history_1.sqlite");
    CodexThreadReaderSource source([this] { return home.str(); }, [this] { return now; });
    EXPECT_EQ(source.snapshot("a").tasks.size(), 0u);
    db.thread({.id = "t", .updatedAt = at(now)});
    auto tasks = source.snapshot("a").tasks;
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].status, TaskStatus::idle);
    EXPECT_EQ(tasks[0].lastMessage, std::nullopt);

    for (const char* made : {"thread_history_2.sqlite", "state_6.sqlite"}) {
        std::ofstream(home / made).flush();
        EXPECT_THROW(source.snapshot("a"), SessionSourceBusy) << made;
    }
}

TEST_F(CodexHistoryTest, TheSourceReadsThreadsThenProjects) {
    db.thread({.id = "t", .updatedAt = at(now)});
    db.project("p", text("P"), 1, "/p");
    CodexThreadReaderSource source([this] { return home.str(); }, [this] { return now; });
    auto snapshot = source.snapshot("a");
    ASSERT_EQ(snapshot.tasks.size(), 1u);
    ASSERT_EQ(snapshot.projects.size(), 1u);
}

TEST_F(CodexHistoryTest, TranscriptOfUserAgentAndToolItems) {
    db.item("t", "u1", "userMessage", text(R"({"content":[{"type":"text","text":"say hi"}]})"), 8);
    db.item("t", "a1", "agentMessage", text(R"({"text":"Hello"})"), 9);
    db.item("t", "c0", "commandExecution", text(R"({"command":"ls","exitCode":0})"), 10);
    db.item("t", "c2", "commandExecution", text(R"({"command":"make","exitCode":2})"), 11);
    db.item("t", "r1", "reasoning", text(R"({"text":"hidden"})"), 12);
    db.item("t", "f5", "fileChange",
            text(R"({"changes":[{"path":"/a/1.c"},{"path":"b/2.c"},{"path":"3.c"},{"path":"/4.c"},{"path":"/x/5.c"}]})"), 13);
    db.item(
        "t", "f6", "fileChange",
        text(R"({"changes":[{"path":"1"},{"path":"2"},{"path":"3"},{"path":"4"},{"path":"5"},{"kind":"add"},{"path":"6"}]})"),
        14);
    db.item("t", "m1", "mcpToolCall", text(R"({"tool":"lookup"})"), 15);
    db.item("t", "m2", "mcpToolCall", text(R"({"server":"docs","tool":"search"})"), 16);
    db.item("t", "m3", "mcpToolCall", text(R"({"server":"docs"})"), 17);
    db.item("t", "w1", "webSearch", text(R"({"query":"wendro"})"), 18);
    db.item("t", "u2", "userMessage", text(R"({"content":"plain text"})"), 19, SQLiteValue::null());
    db.item("other", "x", "agentMessage", text(R"({"text":"another thread"})"), 20);
    auto result = transcript("t");
    EXPECT_FALSE(result.hasMore);
    EXPECT_EQ(texts(result), (std::vector<std::string>{"say hi", "Hello", "$ ls", "$ make（退出码 2）",
                                                       "改动 1.c、2.c、3.c、4.c、5.c", "改动 1、2、3、4、5 等 6 个文件",
                                                       "调用 mcp/lookup", "调用 docs/search", "搜索「wendro」", "plain text"}));
    EXPECT_EQ(result.entries[0].message.role, Message::Role::user);
    EXPECT_EQ(result.entries[1].message.role, Message::Role::agent);
    EXPECT_EQ(result.entries[2].message.role, Message::Role::tool);
    EXPECT_EQ(result.entries[0].message.id, "u1");
    EXPECT_EQ(result.entries[0].message.createdAt, "2023-11-14T22:13:20Z");
    EXPECT_EQ(result.entries.back().message.createdAt, "1970-01-01T00:00:00Z");
}

TEST_F(CodexHistoryTest, ImagesOfMessagesAndGeneratedImages) {
    const auto png = home / "shot.png";
    std::ofstream(png) << "png bytes";
    std::ofstream(home / "secret.txt") << "not for the phone";
    std::filesystem::create_symlink(home / "secret.txt", home / "disguised.png");
    const std::string p = png.string();
    db.item("t", "u1", "userMessage",
            text(R"({"content":[{"type":"localImage","path":"relative.png","text":"ignored"},{"type":"text","text":"look"},)"
                 R"({"type":"localImage","path":"  )" +
                 p + R"(\n"},{"type":"localImage","path":")" + home.str() + R"(/secret.txt"},{"type":"localImage","path":")" +
                 home.str() +
                 R"(/disguised.png"},)"
                 R"({"type":"localImage","path":")" +
                 home.str() +
                 R"(/../etc/x.png"},)"
                 R"({"type":"image","url":"data:image/gif;base64,R0lG"},{"type":"image","url":"data:nope"},)"
                 R"({"text":"and this"}]})"),
            1);
    db.item("t", "g1", "imageGeneration", text(R"({"revisedPrompt":"a cat","savedPath":")" + p + R"(","result":"AAAA"})"), 2);
    db.item("t", "g2", "imageGeneration", text(R"({"savedPath":"/gone/later.png","result":"iVBO"})"), 3);
    db.item("t", "g3", "imageGeneration", text(R"({"savedPath":"/gone/later.png"})"), 4);
    db.item("t", "g4", "imageGeneration", text(R"({"result":7})"), 5);
    db.item("t", "u3", "userMessage", text(R"({"content":[{"type":"text","text":"a"}, "b"]})"), 6);
    auto result = transcript("t");
    ASSERT_EQ(result.entries.size(), 4u) << "g4 has neither text nor image, u3 has no usable content";
    const auto& user = result.entries[0];
    EXPECT_EQ(user.message.text, "look\nand this");
    ASSERT_EQ(user.images.size(), 2u);
    EXPECT_EQ(user.images[0], ImageSource::file(p));
    EXPECT_EQ(user.images[1], ImageSource::data({0x47, 0x49, 0x46}, "image/gif"));
    EXPECT_EQ(result.entries[1].message.text, "a cat");
    EXPECT_EQ(result.entries[1].images, std::vector<ImageSource>{ImageSource::file(p)});
    EXPECT_EQ(result.entries[2].images, std::vector<ImageSource>{ImageSource::data({0x89, 0x50, 0x4e}, "image/png")});
    EXPECT_EQ(result.entries[3].images, std::vector<ImageSource>{ImageSource::file("/gone/later.png")});
}

TEST_F(CodexHistoryTest, LongThreadsAreReadInPagesUntilTheWindowIsFull) {
    // 450 items, a user or agent message every fifteenth: the window never fills, so all
    // three pages are read.
    for (int i = 0; i < 450; ++i) {
        if (i % 15 == 0)
            db.item("long", "m" + std::to_string(i), "agentMessage", text(R"({"text":"message )" + std::to_string(i) + R"("})"),
                    i);
        else db.item("long", "c" + std::to_string(i), "commandExecution", text(R"({"command":"step"})"), i);
    }
    int pages = 0;
    auto all = transcript("long", 40, &pages);
    EXPECT_EQ(pages, 3);
    EXPECT_FALSE(all.hasMore);
    EXPECT_EQ(all.entries.front().message.text, "message 0");
    EXPECT_EQ(all.entries.size(), 30u + 160u) << "every message, and the newest 160 tool lines";

    // A small window stops after the first page.
    pages = 0;
    auto few = transcript("long", 5, &pages);
    EXPECT_EQ(pages, 1);
    EXPECT_TRUE(few.hasMore);
    std::vector<std::string> messages;
    for (const auto& e : few.entries)
        if (e.message.role != Message::Role::tool) messages.push_back(e.message.text);
    EXPECT_EQ(messages, (std::vector<std::string>{"message 375", "message 390", "message 405", "message 420", "message 435"}));
    EXPECT_EQ(few.entries.back().message.text, "$ step");
}

TEST_F(CodexHistoryTest, TranscriptRefusals) {
    auto result = transcript("empty");
    EXPECT_TRUE(result.entries.empty());
    EXPECT_FALSE(result.hasMore);
    EXPECT_THROW(CodexMessageReader::readTranscript(CodexPaths(home.str()), "claude:x", 40, "/"), ConnectorError);
    EXPECT_THROW(CodexMessageReader::readTranscript(CodexPaths(home.str()), "codex:", 40, "/"), ConnectorError);
    testsupport::TempFolder empty{"codex-history"};
    try {
        CodexMessageReader::readTranscript(CodexPaths(empty.str()), "codex:t", 40, "/");
        FAIL();
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error, ConnectorError("没找到 Codex 历史库"));
    }
}
