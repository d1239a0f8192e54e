#include "WendroConnectors/Pi/PiSessionFile.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/StoreTestSupport.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroConnectors/Pi/PiPaths.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace wendro {
namespace {

std::optional<PiMessage> message(std::string_view json) { return PiMessage::parse(JSONValue::parse(json)); }
std::string iso(std::optional<PiTime> time) { return time ? ProtocolJSON::timestamp(*time) : "none"; }

TEST(PiMessage, ContentBlocksGiveTextToolCallsAndImages) {
    auto m = message(R"({"role":"assistant","stopReason":"toolUse","content":[
        {"type":"text","text":"one"},{"type":"text","text":"two"},
        {"type":"toolCall","name":"bash","arguments":"{\"command\":\"ls  -la\"}"},
        {"type":"toolCall","name":"read","arguments":{"file_path":"b","path":"src/main.c"}},
        {"type":"toolCall","name":"grep","arguments":{}},
        {"type":"toolCall","arguments":{"path":"x"}},
        {"type":"image","data":"aGk=","mimeType":"image/png"}]})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->role, PiMessage::Role::assistant);
    EXPECT_EQ(m->text, "one\ntwo");
    EXPECT_EQ(m->toolCalls, (std::vector<std::string>{"bash: ls -la", "read src/main.c", "grep"}));
    EXPECT_TRUE(m->imageBlocks.empty()) << "images of assistant messages are dropped";
    EXPECT_EQ(m->stopReason, "toolUse");

    auto user = message(R"({"role":"user","content":[{"type":"toolCall","name":"bash","arguments":{"command":"ls"}},
        {"type":"image","data":"aGk=","mimeType":"image/png"},{"type":"image","data":"aGk="}]})");
    ASSERT_TRUE(user);
    EXPECT_TRUE(user->toolCalls.empty());
    ASSERT_EQ(user->imageBlocks.size(), 1u);
    EXPECT_EQ(user->imageBlocks[0].mimeType, "image/png");

    EXPECT_EQ(message(R"({"role":"user","content":[{"type":"text","text":"a"},"bare"]})")->text, "");
    EXPECT_EQ(message(R"({"role":"bashExecution","command":"make  all"})")->command, "make  all");
    EXPECT_EQ(message(R"({"role":"System","content":"x"})")->role, PiMessage::Role::other);
    EXPECT_FALSE(message(R"({"content":"hi"})"));
}

TEST(PiSessionFile, TimestampsInEveryFormPiWrites) {
    const auto at = [](std::string_view json) {
        const JSONValue value = JSONValue::parse(json);
        return iso(PiSessionFile::parseTimestamp(&value));
    };
    EXPECT_EQ(at("1700000000"), "2023-11-14T22:13:20Z");
    EXPECT_EQ(at("1700000000000"), "2023-11-14T22:13:20Z");
    EXPECT_EQ(at(R"("2025-01-02T03:04:05.678Z")"), "2025-01-02T03:04:05Z");
    EXPECT_EQ(at(R"("2025-01-02T03:04:05Z")"), "2025-01-02T03:04:05Z");
    for (std::string_view none : {"0", "-5", "true", R"("yesterday")", "null", "[]"}) EXPECT_EQ(at(none), "none") << none;
    EXPECT_EQ(iso(PiSessionFile::parseTimestamp(nullptr)), "none");
}

TEST(PiSessionFile, HeadersAndEntries) {
    EXPECT_FALSE(PiSessionFile::Header::parse(R"({"type":"session","id":"a","cwd":""})"));
    EXPECT_FALSE(PiSessionFile::Header::parse(R"([{"type":"session","id":"a","cwd":"/p"}])"));
    EXPECT_FALSE(PiSessionFile::Header::parse(R"({"type":"message","id":"a","cwd":"/p"})"));
    auto header = PiSessionFile::Header::parse(R"({"type":"session","id":"a","cwd":"/p","timestamp":1700000000})");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->id, "a");
    EXPECT_EQ(iso(header->timestamp), "2023-11-14T22:13:20Z");

    auto file = PiSessionFile::parse(
        "\n\n{\"type\":\"session\",\"id\":\"s\",\"cwd\":\"/p\"}\n"
        "[1,2]\nnot json\n"
        "{\"type\":\"model_change\",\"id\":\"m1\",\"timestamp\":1700000000}\n"
        "{\"type\":\"message\",\"message\":{\"content\":\"hi\"}}\n"
        "{\"type\":\"session_info\",\"name\":\"  My   run \"}\n");
    ASSERT_TRUE(file);
    ASSERT_EQ(file->entries.size(), 3u);
    EXPECT_EQ(file->entries[0].id, "m1");
    EXPECT_TRUE(std::holds_alternative<PiSessionFile::Entry::Other>(file->entries[0].kind));
    EXPECT_TRUE(std::holds_alternative<PiSessionFile::Entry::Other>(file->entries[1].kind)) << "no role";
    EXPECT_EQ(std::get<PiSessionFile::Entry::SessionInfo>(file->entries[2].kind).name, "  My   run ");
    EXPECT_FALSE(PiSessionFile::parse("{\"type\":\"other\"}\n"));
    EXPECT_FALSE(PiSessionFile::parse(""));

    testsupport::TempFolder dir("wendro-pi-files");
    const std::string blank = (dir.path() / "blank.jsonl").string();
    storetest::writeFile(blank, "\n{\"type\":\"session\",\"id\":\"s\",\"cwd\":\"/p\"}\n");
    EXPECT_FALSE(PiSessionFile::readHeader(blank)) << "the header reader takes the very first line";
    // A first line longer than the header reader reads is no header for it, but is for the parser.
    const std::string longLine = "{\"type\":\"session\",\"id\":\"s\",\"cwd\":\"/p\",\"pad\":\"" + std::string(100'000, 'x') +
                                 "\"}";
    const std::string big = (dir.path() / "big.jsonl").string();
    storetest::writeFile(big, longLine);
    EXPECT_FALSE(PiSessionFile::readHeader(big));
    EXPECT_TRUE(PiSessionFile::parse(longLine));
}

TEST(PiSessionFile, TheActiveBranchFollowsParentsFromTheNewestEntry) {
    auto entry = [](std::optional<std::string> id, std::optional<std::string> parent) {
        PiSessionFile::Entry e;
        e.id = std::move(id);
        e.parentId = std::move(parent);
        return e;
    };
    auto ids = [](const std::vector<PiSessionFile::Entry>& branch) {
        std::string out;
        for (const auto& e : branch) out += e.id.value_or("-") + " ";
        return out;
    };
    EXPECT_EQ(ids(PiSessionFile::activeBranch({entry({}, {}), entry({}, {})})), "- - ");
    // Two branches from a; the abandoned one (b) is left out.
    EXPECT_EQ(ids(PiSessionFile::activeBranch({entry("a", {}), entry("b", "a"), entry("c", "a"), entry({}, "c")})), "a c ");
    EXPECT_EQ(ids(PiSessionFile::activeBranch({entry("a", "c"), entry("b", "a"), entry("c", "b")})), "a b c ");
    EXPECT_EQ(ids(PiSessionFile::activeBranch({entry("a", {}), entry("c", "missing")})), "c ");
}

TEST(PiSessionSummary, TitleTailTimesAndLastAnswer) {
    auto summary = [](const std::string& lines) {
        return PiSessionSummary(*PiSessionFile::parse("{\"type\":\"session\",\"id\":\"s\",\"cwd\":\"/p\"}\n" + lines));
    };
    auto named = summary(
        R"({"type":"message","id":"1","timestamp":1700000000,"message":{"role":"user","content":"  first   prompt "}}
{"type":"message","id":"2","parentId":"1","message":{"role":"assistant","content":"answer","stopReason":"stop","timestamp":1700000100}}
{"type":"session_info","name":"  the   name "}
)");
    EXPECT_EQ(named.title, "the name");
    EXPECT_EQ(named.lastAssistantText, "answer");
    EXPECT_EQ(named.tail, PiSessionSummary::Tail::completed);
    EXPECT_EQ(iso(named.startedAt), "2023-11-14T22:13:20Z");
    EXPECT_EQ(iso(named.lastActivity), "2023-11-14T22:15:00Z") << "the last entry with a time of its own or its message's";

    auto unnamed = summary(R"({"type":"message","id":"1","message":{"role":"user","content":" first\nprompt"}}
{"type":"session_info","name":"   "}
{"type":"message","id":"2","parentId":"1","message":{"role":"assistant","content":"","stopReason":"toolUse"}}
)");
    EXPECT_EQ(unnamed.title, "first prompt");
    EXPECT_FALSE(unnamed.lastAssistantText);
    EXPECT_EQ(unnamed.tail, PiSessionSummary::Tail::open);
    EXPECT_FALSE(unnamed.startedAt);

    struct Case {
        std::string stopReason;
        PiSessionSummary::Tail tail;
    };
    for (const Case& c : {Case{"length", PiSessionSummary::Tail::completed}, Case{"error", PiSessionSummary::Tail::failed},
                          Case{"aborted", PiSessionSummary::Tail::aborted}, Case{"Stop", PiSessionSummary::Tail::open}})
        EXPECT_EQ(
            summary(R"({"type":"message","message":{"role":"assistant","content":"x","stopReason":")" + c.stopReason + "\"}}\n")
                .tail,
            c.tail)
            << c.stopReason;
    EXPECT_EQ(summary(R"({"type":"message","message":{"role":"bashExecution","command":"ls"}})"
                      "\n")
                  .tail,
              PiSessionSummary::Tail::empty);
}

TEST(PiSessionReader, FindsFilesOneFolderDownAndListsTheRecentOnes) {
    testsupport::TempFolder dir("wendro-pi-list");
    const std::string sessions = (dir.path() / "agent/sessions").string();
    PiTime now = std::chrono::system_clock::now();
    PiSessionReader reader(PiPaths((dir.path() / "agent").string()), [&] { return now; });
    try {
        reader.recentFiles();
        ADD_FAILURE() << "no error for a missing folder";
    } catch (const SessionSourceUnavailable& error) {
        EXPECT_EQ(error.message, "未找到 Pi 会话目录：" + sessions);
    }
    std::filesystem::create_directories(sessions + "/--p--");
    EXPECT_TRUE(reader.recentFiles().empty());
    for (int i = 0; i < 205; ++i) storetest::writeFile(sessions + "/--p--/t_" + std::to_string(i) + ".jsonl", "x");
    storetest::writeFile(sessions + "/--p--/t_caps.JSONL", "x");
    const std::string old = sessions + "/--p--/t_old.jsonl";
    storetest::writeFile(old, "x");
    std::filesystem::last_write_time(old, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    // Newer than all the others, but at a depth where no lookup by id would find them.
    const std::vector<std::string> outOfReach = {sessions + "/t_top.jsonl", sessions + "/--p--/deeper/t_deep.jsonl",
                                                 sessions + "/--q--/a/b/t_deepest.jsonl"};
    for (const auto& path : outOfReach) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        storetest::writeFile(path, "x");
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    }
    const auto files = reader.recentFiles();
    EXPECT_EQ(files.size(), PiSessionReader::maxFiles);
    for (const auto& file : files) {
        for (const auto& path : outOfReach) EXPECT_NE(file.url, path);
        EXPECT_NE(file.url, old);
        EXPECT_FALSE(file.url.ends_with(".JSONL"));
    }

    EXPECT_EQ(PiSessionFile::fileURL("7", sessions), sessions + "/--p--/t_7.jsonl");
    EXPECT_FALSE(PiSessionFile::fileURL("a/b", sessions));
    EXPECT_FALSE(PiSessionFile::fileURL("", sessions));
    EXPECT_FALSE(PiSessionFile::fileURL("nope", sessions));
}

}  // namespace
}  // namespace wendro
