#include "WendroConnectors/Claude/ClaudeMessageReader.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectors/Claude/ClaudeHookEvent.hpp"
#include "WendroConnectors/Claude/ClaudeTestSupport.hpp"
#include "WendroConnectors/Claude/ClaudeTranscriptLines.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using namespace claudetest;

constexpr const char* session = "0b6a5c1e-7d2f-4f3a-9c8b-1a2b3c4d5e6f";

// A signature whose protobuf fields 2 > 1 > 8 hold `marker`.
std::string signature(const std::string& marker) {
    auto field = [](int number, const std::string& bytes) {
        std::string out;
        out += static_cast<char>((number << 3) | 2);
        out += static_cast<char>(bytes.size());
        return out + bytes;
    };
    std::string inner = field(8, marker);
    std::string middle = field(1, inner);
    std::string outer = std::string("\x08\x01", 2) + field(2, middle);
    std::string encoded = Base64::encode(ByteView(reinterpret_cast<const std::uint8_t*>(outer.data()), outer.size()));
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return encoded;
}

std::vector<std::string> texts(const std::vector<TranscriptEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.message.id + "|" + entry.message.text);
    return out;
}

TEST(ClaudeTranscriptLines, NoiseAndAssistantText) {
    auto line = [](const std::string& json) { return JSONValue::parse(json); };
    EXPECT_TRUE(isNoiseLine(line(R"({"isMeta":true,"type":"user"})")));
    EXPECT_TRUE(isNoiseLine(line(R"({"type":"user","message":{"content":" [Request interrupted by user] "}})")));
    EXPECT_TRUE(isNoiseLine(line(
        R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})")));
    EXPECT_TRUE(isNoiseLine(line(R"({"type":"assistant","message":{"model":"<synthetic>","content":"x"}})")));
    EXPECT_FALSE(
        isNoiseLine(line(R"({"type":"assistant","isApiErrorMessage":true,"message":{"model":"<synthetic>","content":"x"}})")));
    EXPECT_EQ(assistantLineText(line(R"({"role":"assistant","content":"  hi  "})")), "hi");
    EXPECT_EQ(
        assistantLineText(line(
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"text":"b"},{"type":"tool_use"}]}})")),
        "a\nb");
    EXPECT_FALSE(assistantLineText(line(R"({"type":"user","message":{"content":"hi"}})")));
    EXPECT_EQ(stripContextTags("<system-reminder>x</system-reminder>Do it<task-notification>rest"), "Do it");
    EXPECT_FALSE(transcriptPlainText(line(R"([{"type":"text","text":"a"},{"type":"image"}])")));
    EXPECT_FALSE(transcriptPlainText(line(R"([])")));
}

TEST(ClaudeMessageReader, OneAssistantLineGivesTheAgentEntryThenItsTools) {
    std::string json = R"({"type":"assistant","uuid":"u1","timestamp":"2026-01-02T03:04:05.678Z","message":{"content":[
        {"type":"thinking","thinking":" told ","signature":")" +
                       signature("narration") + R"("},
        {"type":"thinking","thinking":"secret","signature":")" +
                       signature("other") + R"("},
        {"type":"tool_use","name":"Bash","input":{"command":"ls  -la\n"}},
        {"type":"text","text":"Done."},
        {"type":"tool_use","name":"Read","input":{"file_path":"/src/a/main.cpp"}},
        {"type":"tool_use","name":"Grep","input":{"pattern":"a\tb"}}]}})";
    auto entries = ClaudeMessageReader::lineEntries(json, 3, false);
    EXPECT_EQ(texts(entries),
              (std::vector<std::string>{"u1|told\nDone.", "u1#1|$ ls -la", "u1#2|调用 Read：main.cpp", "u1#3|调用 Grep：a b"}));
    EXPECT_EQ(entries[0].message.role, Message::Role::agent);
    EXPECT_EQ(entries[1].message.role, Message::Role::tool);
    EXPECT_EQ(entries[0].message.createdAt, "2026-01-02T03:04:05Z");
    // Without uuid and timestamp: the line's index and the epoch.
    auto plain = ClaudeMessageReader::lineEntries(R"({"type":"user","message":{"content":"hello"}})", 4, false);
    EXPECT_EQ(texts(plain), std::vector<std::string>{"line-4|hello"});
    EXPECT_EQ(plain[0].message.createdAt, "1970-01-01T00:00:00Z");
}

TEST(ClaudeMessageReader, UserLinesImagesSidechainsAndToolResults) {
    auto entries = ClaudeMessageReader::lineEntries(
        R"({"type":"user","uuid":"u","message":{"content":[{"type":"text","text":"<system-reminder>ctx</system-reminder>Fix it"},
        {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw=="}},
        {"type":"image","source":{"type":"url","media_type":"image/png","data":"iVBORw=="}}]}})",
        0, false);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message.text, "Fix it");
    EXPECT_EQ(entries[0].images.size(), 1u);
    EXPECT_TRUE(
        ClaudeMessageReader::lineEntries(
            R"({"type":"assistant","message":{"content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw=="}}]}})",
            0, false)
            .empty());
    EXPECT_TRUE(
        ClaudeMessageReader::lineEntries(R"({"type":"user","isSidechain":true,"message":{"content":"x"}})", 0, false).empty());
    EXPECT_TRUE(
        ClaudeMessageReader::lineEntries(
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]}})", 0, false)
            .empty());
    EXPECT_TRUE(ClaudeMessageReader::lineEntries("[1]", 0, false).empty());
}

TEST(ClaudeMessageReader, ProtobufWalk) {
    EXPECT_EQ(ClaudeMessageReader::protobufField(1, std::string("\x0a\x02hi\x0a\x01x", 7)), "x");
    EXPECT_FALSE(ClaudeMessageReader::protobufField(1, std::string("\x0a\x05hi", 4)));    // past the end
    EXPECT_FALSE(ClaudeMessageReader::protobufField(1, std::string("\x0b", 1)));          // wire type 3
    EXPECT_FALSE(ClaudeMessageReader::protobufField(1, std::string("\x09\x01", 2)));      // 8 bytes missing
    EXPECT_FALSE(ClaudeMessageReader::protobufField(1, std::string(10, '\x80')));         // endless varint
    EXPECT_FALSE(ClaudeMessageReader::protobufField(3, std::string("\x08\x96\x01", 3)));  // no such field
}

TEST(ClaudeMessageReader, TranscriptOfATask) {
    TempDir dir;
    const std::string projects = dir / "projects";
    std::string lines;
    for (int i = 0; i < 45; ++i)
        lines += jsonLine(R"({"type":"user","uuid":"q)" + std::to_string(i) + R"(","message":{"content":"question )" +
                          std::to_string(i) + R"("}})");
    lines += jsonLine(R"({"type":"assistant","uuid":"a","message":{"content":"See /tmp/shot.png for it"}})");
    lines += "\n\xff\xfe not json\n";
    writeFile(projects + "/-work-b/" + session + ".jsonl", lines);
    writeFile(projects + "/-work-a/other.jsonl", "");
    auto transcript = ClaudeMessageReader::readTranscript(projects, std::string("claude:") + session, 40);
    ASSERT_EQ(transcript.entries.size(), 40u);
    EXPECT_TRUE(transcript.hasMore);
    EXPECT_EQ(transcript.entries.back().message.id, "a");
    EXPECT_EQ(transcript.entries.back().pathCandidates, std::vector<std::string>{"/tmp/shot.png"});
    EXPECT_TRUE(transcript.entries.front().pathCandidates.empty());

    auto refused = [&](const std::string& taskId, const std::string& message) {
        try {
            ClaudeMessageReader::readTranscript(projects, taskId, 40);
            ADD_FAILURE() << taskId;
        } catch (const ConnectorError& error) {
            EXPECT_EQ(error.message(), message) << taskId;
        }
    };
    refused("claude:0b6a5c1e-7d2f-4f3a-9c8b-000000000000", "没找到这个会话的记录文件");
    // A task id can never name a file outside the session's own transcript.
    refused("claude:../-work-b/x", "任务 id 不合法：claude:../-work-b/x");
    refused("claude:not-a-uuid", "任务 id 不合法：claude:not-a-uuid");
    refused("codex:" + std::string(session), "任务 id 不属于 claude：codex:" + std::string(session));
}

TEST(ClaudeMessageReader, DeleteTranscriptIsGuarded) {
    TempDir dir;
    const std::string projects = dir / "projects";
    auto refused = [&](const std::string& id, const std::string& message) {
        try {
            ClaudeMessageReader::deleteTranscript(id, projects);
            ADD_FAILURE() << id;
        } catch (const ConnectorError& error) {
            EXPECT_EQ(error.message(), message);
        }
    };
    refused("x/../y", "会话 id 不合法");
    ClaudeMessageReader::deleteTranscript(session, projects);  // no projects folder: nothing to do
    const std::string file = projects + "/-p/" + session + ".jsonl";
    writeFile(file, "{}\n");
    ClaudeMessageReader::deleteTranscript(session, projects);
    EXPECT_FALSE(std::filesystem::exists(file));
    // A link in the transcript's place is not followed.
    writeFile(dir / "elsewhere.jsonl", "keep");
    std::filesystem::create_symlink(dir / "elsewhere.jsonl", file);
    refused(session, "会话记录路径不安全，不能删除");
    EXPECT_EQ(readFile(dir / "elsewhere.jsonl"), "keep");
    std::filesystem::remove_all(projects);
    writeFile(projects, "a file");
    refused(session, "会话记录目录不可用，不能删除");
}

TEST(ClaudeTranscriptLines, FinalAssistantMessage) {
    TempDir dir;
    const std::string path = dir / "t.jsonl";
    writeFile(path, jsonLine(R"({"type":"assistant","message":{"content":"first"}})") +
                        jsonLine(R"({"type":"assistant","message":{"content":")" + std::string(600, 'z') + R"("}})") +
                        jsonLine(R"({"type":"user","message":{"content":"later"}})"));
    ClaudeHookEvent event;
    event.transcriptPath = path;
    event.lastAssistantMessage = "   ";
    EXPECT_EQ(finalAssistantMessage(event), std::string(500, 'z'));
    event.lastAssistantMessage = " own ";
    EXPECT_EQ(finalAssistantMessage(event), "own");
    EXPECT_EQ(lastAssistantText(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace wendro
