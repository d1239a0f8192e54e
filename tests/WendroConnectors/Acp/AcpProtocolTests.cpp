// The lenient ACP codecs: what each message reads as, and what the host writes back.
#include "WendroConnectorKit/AgentClientProtocol/AcpProtocol.hpp"

#include <gtest/gtest.h>

using namespace wendro;
using Decision = Command::Approve::Decision;

namespace {

JSONValue json(std::string_view text) { return JSONValue::parse(text); }

AcpSessionUpdate update(std::string_view text) { return AcpProtocol::decodeSessionUpdate(json(text)); }

AcpPermissionRequest request(std::string_view options) {
    auto decoded = AcpProtocol::decodePermissionRequest(
        json(std::string(R"({"sessionId":"s","toolCall":{"toolCallId":"c"},"options":)") + std::string(options) + "}"));
    EXPECT_TRUE(decoded);
    return decoded.value_or(AcpPermissionRequest{});
}

}  // namespace

TEST(AcpProtocolTest, SessionUpdatesReadByTheirKind) {
    using U = AcpSessionUpdate;
    struct Case {
        const char* text;
        U expected;
    };
    const Case cases[] = {
        {R"({"content":{"type":"text","text":"x"}})", U{U::Other{""}}},
        {R"({"sessionUpdate":"plan","entries":[]})", U{U::Other{"plan"}}},
        {R"({"sessionUpdate":"tool_call","toolCallId":""})", U{U::Other{"tool_call"}}},
        {R"({"sessionUpdate":"tool_call_update"})", U{U::Other{"tool_call_update"}}},
        {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})", U{U::Thought{}}},
        {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})", U{U::AgentMessage{"hi", {}}}},
        {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text"}})", U{U::AgentMessage{"", {}}}},
        {R"({"sessionUpdate":"agent_message_chunk","content":{"type":3,"text":"x"}})", U{U::AgentMessage{"", {}}}},
        {R"({"sessionUpdate":"agent_message_chunk"})", U{U::AgentMessage{"", {}}}},
        {R"({"sessionUpdate":"user_message_chunk","content":{"type":"image","data":"AAAA"}})", U{U::UserMessage{"", {}}}},
        {R"({"sessionUpdate":"user_message_chunk","content":{"type":"image","data":"AAAA","mimeType":"image/png"}})",
         U{U::UserMessage{"", {AcpImage{"AAAA", "image/png"}}}}},
        {R"({"sessionUpdate":"user_message_chunk","content":{"type":"resource_link","uri":"file:///a"}})",
         U{U::UserMessage{"", {}}}},
        {R"({"sessionUpdate":"session_info_update","title":"T"})", U{U::SessionInfo{"T"}}},
        {R"({"sessionUpdate":"session_info_update","title":7})", U{U::SessionInfo{std::nullopt}}},
        {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read","kind":"read","status":"pending"})",
         U{U::ToolCall{AcpToolCall{"c1", "Read", "read", "pending", std::nullopt, std::nullopt}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(update(c.text), c.expected) << c.text;
}

TEST(AcpProtocolTest, ToolCallContentAndRawInput) {
    const JSONValue full = json(R"({"toolCallId":"c","content":[
        {"type":"content","content":{"type":"text","text":"a"}},
        {"type":"diff","path":"/x","newText":"n"},
        {"type":"content","text":"b"}],"rawInput":{"b":1,"a":"x/y"}})");
    auto call = AcpProtocol::decodeToolCall(&full);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->contentText, "a\nb");
    EXPECT_EQ(call->rawInput, R"({"a":"x/y","b":1})");

    const JSONValue empty = json(R"({"toolCallId":"c","content":[],"rawInput":null})");
    auto none = AcpProtocol::decodeToolCall(&empty);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->contentText, std::nullopt);
    EXPECT_EQ(none->rawInput, std::nullopt);

    const JSONValue plain = json(R"({"toolCallId":"c","rawInput":"ls -l","content":[{"text":""}]})");
    auto text = AcpProtocol::decodeToolCall(&plain);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rawInput, "ls -l");
    EXPECT_EQ(text->contentText, "");

    AcpToolCall known{"c", "Title", "edit", "pending", std::nullopt, std::nullopt};
    AcpToolCall merged = known.merged(AcpToolCall{"c", std::nullopt, std::nullopt, "completed", std::nullopt, std::nullopt});
    EXPECT_EQ(merged, (AcpToolCall{"c", "Title", "edit", "completed", std::nullopt, std::nullopt}));

    EXPECT_EQ((AcpToolCall{"c", {}, "execute", {}, {}, {}}).pendingKind(), PendingRequest::Kind::command);
    EXPECT_EQ((AcpToolCall{"c", {}, "move", {}, {}, {}}).pendingKind(), PendingRequest::Kind::fileChange);
    EXPECT_EQ((AcpToolCall{"c", {}, "fetch", {}, {}, {}}).pendingKind(), PendingRequest::Kind::permission);
    EXPECT_EQ((AcpToolCall{"c", {}, {}, {}, {}, {}}).pendingKind(), PendingRequest::Kind::permission);
}

TEST(AcpProtocolTest, PermissionRequestsAndTheOptionChosen) {
    EXPECT_FALSE(AcpProtocol::decodePermissionRequest(json(R"({"sessionId":"s","toolCall":{"title":"x"}})")));
    EXPECT_FALSE(AcpProtocol::decodePermissionRequest(json(R"({"toolCall":{"toolCallId":"c"}})")));
    auto bare = AcpProtocol::decodePermissionRequest(json(R"({"sessionId":"","toolCall":{"toolCallId":"c"}})"));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->options.empty());
    EXPECT_EQ(bare->scopeQuestion(), std::nullopt);
    EXPECT_EQ(bare->optionId(Decision::allow, std::nullopt), std::nullopt);

    auto named = request(R"([{"optionId":"o1","kind":"allow_once"},{"optionId":"o2","name":"N"}])");
    ASSERT_EQ(named.options.size(), 1u);  // the option without kind is dropped
    EXPECT_EQ(named.options[0].name, "o1");

    auto r = request(R"([{"optionId":"a1","name":"A","kind":"allow_once"},{"optionId":"b","name":"B","kind":"allow_always"},
                         {"optionId":"a2","name":"A","kind":"allow_always"},{"optionId":"ra","name":"R","kind":"reject_always"},
                         {"optionId":"ro","name":"R1","kind":"reject_once"}])");
    auto choices = r.allowChoices();
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0].optionId, "a1");
    EXPECT_EQ(choices[1].optionId, "b");
    auto question = r.scopeQuestion();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->id, "scope");
    EXPECT_EQ(question->question, "允许范围");
    ASSERT_EQ(question->options.size(), 2u);
    EXPECT_EQ(question->options[0].label, "A");
    EXPECT_EQ(question->options[1].label, "B");

    using Answers = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(r.optionId(Decision::allow, Answers{{"scope", {"B"}}}), "b");
    EXPECT_EQ(r.optionId(Decision::allow, Answers{{"scope", {"A", "B"}}}), "a1");
    EXPECT_EQ(r.optionId(Decision::allow, Answers{{"scope", {"Z"}}}), "a1");
    EXPECT_EQ(r.optionId(Decision::allow, std::nullopt), "a1");
    EXPECT_EQ(r.optionId(Decision::deny, Answers{{"scope", {"B"}}}), "ro");

    auto rejectOnly = request(R"([{"optionId":"r","kind":"reject_once"}])");
    EXPECT_EQ(rejectOnly.optionId(Decision::allow, std::nullopt), std::nullopt);
    auto allowOnly = request(R"([{"optionId":"x","kind":"allow_once"},{"optionId":"y","kind":"allow_always"}])");
    EXPECT_EQ(allowOnly.optionId(Decision::deny, std::nullopt), std::nullopt);

    EXPECT_EQ(AcpProtocol::encodePermissionOutcome(AcpPermissionOutcome::selected("allow")).serialized(),
              R"({"outcome":{"optionId":"allow","outcome":"selected"}})");
    EXPECT_EQ(AcpProtocol::encodePermissionOutcome(AcpPermissionOutcome::cancelled()).serialized(),
              R"({"outcome":{"outcome":"cancelled"}})");
    EXPECT_EQ(AcpProtocol::encodePermissionOutcome(AcpPermissionOutcome::unanswered()).serialized(),
              R"({"outcome":{"outcome":"cancelled"}})");
}

TEST(AcpProtocolTest, CapabilitiesOfTheInitializeResult) {
    struct Case {
        const char* text;
        AcpCapabilities expected;
    };
    const Case cases[] = {
        {R"({"protocolVersion":1})", {1, false, false, false, false, 0}},
        {R"({"protocolVersion":1.0,"agentCapabilities":{"loadSession":"true","sessionCapabilities":{"list":{}}}})",
         {1, false, false, true, false, 0}},
        {R"({"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"list":null,"resume":{}},
             "promptCapabilities":{"image":true}},"authMethods":[{},{}]})",
         {0, true, true, false, true, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(AcpProtocol::decodeCapabilities(json(c.text)), c.expected) << c.text;
    // opencode 1.19.5's own answer
    auto open = AcpProtocol::decodeCapabilities(json(
        R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"mcpCapabilities":{"http":true,"sse":true},"promptCapabilities":{"embeddedContext":true,"image":true},"sessionCapabilities":{"close":{},"fork":{},"list":{},"resume":{}}},"authMethods":[{"description":"Run `opencode auth login` in the terminal","name":"Login with opencode","id":"opencode-login"}],"agentInfo":{"name":"OpenCode","version":"1.19.5"}})"));
    EXPECT_EQ(open, (AcpCapabilities{1, true, true, true, true, 1}));
    EXPECT_TRUE(open.canReopenSessions());
}

TEST(AcpProtocolTest, SessionListEntriesServersAndHellos) {
    auto withFraction = AcpProtocol::decodeSessionInfo(
        json(R"({"sessionId":"s","cwd":"","updatedAt":"2025-01-02T03:04:05.678Z"})"));
    ASSERT_TRUE(withFraction);
    EXPECT_EQ(withFraction->cwd, "");
    ASSERT_TRUE(withFraction->updatedAt);
    EXPECT_EQ(withFraction->updatedAt->time_since_epoch().count() % 1000, 678);
    auto whole = AcpProtocol::decodeSessionInfo(
        json(R"({"sessionId":"s","cwd":"/p","title":"t","updatedAt":"2025-01-02T03:04:05Z"})"));
    ASSERT_TRUE(whole && whole->updatedAt);
    EXPECT_EQ(*withFraction->updatedAt - *whole->updatedAt, std::chrono::milliseconds(678));
    auto dateOnly = AcpProtocol::decodeSessionInfo(json(R"({"sessionId":"s","cwd":"/p","updatedAt":"2025-01-02"})"));
    ASSERT_TRUE(dateOnly);
    EXPECT_EQ(dateOnly->updatedAt, std::nullopt);
    EXPECT_FALSE(AcpProtocol::decodeSessionInfo(json(R"({"sessionId":"","cwd":"/p"})")));
    EXPECT_FALSE(AcpProtocol::decodeSessionInfo(json(R"({"sessionId":"s"})")));

    AcpMcpServer server{"wendro", "/bin/w", {"mcp"}, {{"B", "2"}, {"A", "1"}}};
    EXPECT_EQ(
        AcpProtocol::encodeMcpServer(server).serialized(),
        R"({"args":["mcp"],"command":"/bin/w","env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],"name":"wendro"})");
    EXPECT_EQ(AcpProtocol::encodeMcpServer(AcpMcpServer{"n", "c", {}, {}}).serialized(),
              R"({"args":[],"command":"c","env":[],"name":"n"})");

    EXPECT_FALSE(AcpProtocol::decodeHello(json(R"({"id":"a","version":"1"})")));
    EXPECT_FALSE(AcpProtocol::decodeHello(json(R"({"version":1})")));
    auto hello = AcpProtocol::decodeHello(json(R"({"id":"a","version":1,"pid":"42"})"));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->pid, std::nullopt);
    EXPECT_EQ(hello->capabilities, AcpHello::Capabilities{});
    auto full = AcpProtocol::decodeHello(
        json(R"({"id":"a","version":1,"pid":42,"capabilities":{"prompt":true,"newSession":true}})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pid, 42);
    EXPECT_EQ(full->capabilities, (AcpHello::Capabilities{true, false, true}));
}

TEST(AcpProtocolTest, BusyElsewhereOnlyForTheInternalErrorWithThePhrase) {
    const std::string phrase = "session already owned by an active write handle";
    EXPECT_TRUE(AcpProtocol::isBusyElsewhere(JSONRPCError(-32603, phrase)));
    EXPECT_FALSE(AcpProtocol::isBusyElsewhere(JSONRPCError(-32602, phrase)));
    EXPECT_TRUE(AcpProtocol::isBusyElsewhere(JSONRPCError(-32603, "Internal error", json(R"({"details":")" + phrase + "\"}"))));
    EXPECT_TRUE(AcpProtocol::isBusyElsewhere(JSONRPCError(-32603, "Internal error", JSONValue(phrase))));
    EXPECT_FALSE(AcpProtocol::isBusyElsewhere(JSONRPCError(-32603, "Already Owned By An Active Write Handle")));
}
