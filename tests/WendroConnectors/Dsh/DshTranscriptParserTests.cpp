#include "WendroConnectors/Dsh/DshTranscriptParser.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

DshSessionEvent ev(std::string_view json) { return *DshSessionEvent::decode(JSONValue::parse(json)); }

DshSessionEvent user(int seq, std::string_view text, std::string_view kind = "user") {
    JSONValue data = JSONValue::object({{"content", JSONValue::array({JSONValue::object({{"type", "text"}, {"text", text}})})},
                                        {"source", JSONValue::object({{"kind", kind}})}});
    return DshSessionEvent{"user/message", seq, DshTime(std::chrono::seconds(1'735'787'045)), data, std::nullopt};
}

DshSessionEvent toolCall(int seq, std::string_view callId, std::optional<std::string_view> name, std::string_view arguments) {
    JSONValue::Object data{{"callId", JSONValue(callId)}, {"arguments", JSONValue(arguments)}};
    if (name) data.emplace("name", JSONValue(*name));
    return DshSessionEvent{"tool/call", seq, std::nullopt, JSONValue(std::move(data)), std::nullopt};
}

std::string summary(std::optional<std::string_view> name, std::string_view arguments) {
    return DshTranscriptParser::toolSummary(toolCall(1, "c", name, arguments).data);
}

TEST(DshTranscriptParser, EntriesOfUsersAssistantsAndTools) {
    auto shown = DshTranscriptParser::entry(user(1, "hello"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->message.role, Message::Role::user);
    EXPECT_EQ(shown->message.text, "hello");
    EXPECT_EQ(shown->message.id, "seq-1");
    EXPECT_EQ(shown->message.createdAt, "2025-01-02T03:04:05Z");
    EXPECT_FALSE(DshTranscriptParser::entry(user(2, "hello", "agent")));
    EXPECT_FALSE(
        DshTranscriptParser::entry(ev(R"({"type":"user/message","seq":3,"data":{"content":[{"type":"text","text":"x"}]}})")));
    EXPECT_EQ(DshTranscriptParser::entry(ev(R"({"type":"user/message","seq":3,"data":{"id":"u9","source":{"kind":"user"},
        "content":[{"type":"text","text":"x"}]}})"))
                  ->message.id,
              "u9");

    auto reply = DshTranscriptParser::entry(ev(R"({"type":"assistant/message","seq":7,"data":{"id":"d1",
        "message":{"content":[{"type":"text","text":" done "}]}}})"));
    EXPECT_EQ(reply->message.id, "seq-7") << "an assistant message takes the id of its message only";
    EXPECT_EQ(reply->message.role, Message::Role::agent);
    EXPECT_EQ(reply->message.text, "done");
    EXPECT_EQ(reply->message.createdAt, "1970-01-01T00:00:00Z");

    auto tool = DshTranscriptParser::entry(toolCall(8, "c1", "Read", R"({"file_path":"/a/b.c"})"));
    EXPECT_EQ(tool->message.id, "tool-c1");
    EXPECT_EQ(tool->message.text, "Read /a/b.c");
    EXPECT_FALSE(DshTranscriptParser::entry(toolCall(9, "", "Read", "{}")));
    EXPECT_FALSE(DshTranscriptParser::entry(ev(R"({"type":"turn/end","seq":10})")));
    EXPECT_FALSE(DshTranscriptParser::entry(ev(R"({"type":"assistant/message","seq":11,"surfaceOp":"replace",
        "data":{"message":{"content":[{"type":"text","text":"x"}]}}})")));
    EXPECT_TRUE(DshTranscriptParser::entry(ev(R"({"type":"assistant/message","seq":11,"surfaceOp":"append",
        "data":{"message":{"content":[{"type":"text","text":"x"}]}}})")));
}

TEST(DshTranscriptParser, ToolSummaries) {
    EXPECT_EQ(summary("Bash", R"({"command":"first\n  second"})"), "$ first   second");
    EXPECT_EQ(summary("Bash", R"({"command":"first\r\nsecond\r\n\r\nthird\rfourth"})"), "$ first second third fourth");
    EXPECT_EQ(summary("Bash", R"({"command":"a\u2028b\u0085c\u000bd"})"), "$ a b c d");
    EXPECT_EQ(summary("Read", R"({"file_path":"/x"})"), "Read /x");
    EXPECT_EQ(summary("Grep", R"({"pattern":"","description":"look\nhere"})"), "Grep look here");
    EXPECT_EQ(summary("Read", "not json"), "Read");
    EXPECT_EQ(summary(std::nullopt, "{}"), "tool");
    const auto longOne = DshTranscriptParser::entry(
        toolCall(1, "c", "Bash", R"({"command":")" + std::string(250, 'a') + "\"}"));
    EXPECT_EQ(longOne->message.text, "$ " + std::string(198, 'a') + "…");
}

TEST(DshTranscriptParser, WindowsAndOpenTurns) {
    std::vector<DshSessionEvent> events{user(1, "one"), ev(R"({"type":"assistant/message","seq":2,
        "data":{"message":{"id":"m1","content":[{"type":"text","text":"see src/main.c"}]}}})")};
    auto window = DshTranscriptParser::messages(events, 10, false);
    ASSERT_EQ(window.entries.size(), 2u);
    EXPECT_FALSE(window.hasEarlier);
    EXPECT_EQ(window.entries[1].message.id, "m1");
    EXPECT_TRUE(DshTranscriptParser::messages(events, 10, true).hasEarlier) << "a truncated log has earlier entries";
    EXPECT_TRUE(DshTranscriptParser::messages(events, 1, false).hasEarlier);

    const auto types = [](std::initializer_list<std::string_view> list) {
        std::vector<DshSessionEvent> out;
        int seq = 0;
        for (auto type : list)
            out.push_back(DshSessionEvent{std::string(type), ++seq, std::nullopt, JSONValue(), std::nullopt});
        return out;
    };
    EXPECT_FALSE(DshTranscriptParser::hasOpenTurn(types({"turn/start", "assistant/message", "turn/end"})));
    EXPECT_TRUE(DshTranscriptParser::hasOpenTurn(types({"turn/end", "turn/start", "tool/call"})));
    EXPECT_FALSE(DshTranscriptParser::hasOpenTurn(types({"tool/call"})));
}

}  // namespace
}  // namespace wendro
