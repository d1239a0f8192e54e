#include "WendroConnectors/Dsh/DshSessionRecords.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectors/Dsh/DshTranscriptParser.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace wendro {
namespace {

std::optional<DshSessionHeader> header(std::string_view json) { return DshSessionHeader::decode(JSONValue::parse(json)); }
std::optional<DshSessionEvent> event(std::string_view json) { return DshSessionEvent::decode(JSONValue::parse(json)); }
DshTurnEndReason reason(std::string_view json) { return DshTurnEndReason::decode(JSONValue::parse(json)); }
std::optional<std::string> joined(std::string_view json) {
    const auto value = JSONValue::parse(json);
    return DshSessionEvent::joinText(&value);
}

TEST(DshSessionHeader, RequiredTypeAndId) {
    EXPECT_EQ(header(R"({"type":"session","id":"s1"})")->id, "s1");
    EXPECT_EQ(header(R"({"id":"s1"})")->id, "s1");
    EXPECT_EQ(header(R"({"type":7,"id":"s1"})")->id, "s1") << "a type that is not text is ignored";
    for (std::string_view bad : {R"({"type":"event","id":"s1"})", R"({"type":"Session","id":"s1"})", R"({"id":""})",
                                 R"({"id":5})", R"({})", R"(["s1"])", R"("s1")"}) {
        EXPECT_FALSE(header(bad)) << bad;
    }
}

TEST(DshSessionHeader, OptionalFieldsAreLenient) {
    auto h = header(R"({"id":"s1","cwd":"","parentSession":"","origin":"","delegationDepth":2.0,"isSeeded":true,
                        "createdAt":1700000000000})");
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->cwd);
    EXPECT_EQ(h->parentSession, "");
    EXPECT_EQ(h->origin, "");
    EXPECT_EQ(h->delegationDepth, 2);
    EXPECT_TRUE(h->isSeeded);
    EXPECT_EQ(ProtocolJSON::timestamp(*h->createdAt), "2023-11-14T22:13:20Z");

    h = header(R"({"id":"s1","cwd":"/p","delegationDepth":2.5,"isSeeded":"true","createdAt":"2023-11-14T22:13:20Z",
                   "parentSession":3})");
    EXPECT_EQ(h->cwd, "/p");
    EXPECT_EQ(h->delegationDepth, 0);
    EXPECT_FALSE(h->isSeeded);
    EXPECT_FALSE(h->createdAt) << "a text timestamp is no time";
    EXPECT_FALSE(h->parentSession);
    EXPECT_EQ(header(R"({"id":"s1","delegationDepth":"2"})")->delegationDepth, 0);

    const auto half = header(R"({"id":"s1","createdAt":1700000000000.5})")->createdAt;
    const auto whole = DshTime(std::chrono::seconds(1'700'000'000));
    const double micros = std::chrono::duration<double, std::micro>(*half - whole).count();
    EXPECT_NEAR(micros, 500.0, 1.0);
    EXPECT_FALSE(header(R"({"id":"s1","createdAt":1e300})")->createdAt) << "beyond what a time point holds";
}

TEST(DshSessionHeader, SubagentMarks) {
    const auto byOrigin = header(R"({"id":"s","origin":"subagent","delegationDepth":0})");
    EXPECT_TRUE(byOrigin->isSubagent());
    EXPECT_TRUE(byOrigin->hasSubagentOrigin());
    const auto byDepth = header(R"({"id":"s","origin":"cli","delegationDepth":1})");
    EXPECT_TRUE(byDepth->isSubagent());
    EXPECT_FALSE(byDepth->hasSubagentOrigin());
    EXPECT_FALSE(header(R"({"id":"s"})")->isSubagent());
}

TEST(DshSessionEvent, EnvelopesAndRequiredFields) {
    auto e = event(R"({"type":"event","event":{"type":"user/message","seq":3}})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "user/message");
    EXPECT_EQ(e->seq, 3);
    EXPECT_TRUE(e->data.isNull());
    EXPECT_FALSE(e->surfaceOp);

    EXPECT_FALSE(event(R"({"type":"event","event":"user/message","seq":1})"));
    EXPECT_FALSE(event(R"({"type":"event","seq":1})"));
    EXPECT_FALSE(event(R"({"type":"session/title","seq":"1"})"));
    EXPECT_FALSE(event(R"({"type":"session","id":"s1","seq":1})")) << "a header never reads as an event";
    EXPECT_FALSE(event(R"({"type":"turn/end","seq":1.5})"));
    EXPECT_FALSE(event(R"({"seq":1})"));
    EXPECT_EQ(event(R"({"type":"","seq":4})")->seq, 4);
    EXPECT_EQ(event(R"({"type":"x","seq":4.0})")->seq, 4);
    EXPECT_FALSE(header(R"({"type":"turn/end","id":"s1","seq":1})")) << "an event never reads as a header";

    e = event(R"({"type":"turn/start","seq":9,"time":1700000000000,"data":{"a":[1]},"surfaceOp":null})");
    EXPECT_EQ(ProtocolJSON::timestamp(*e->time), "2023-11-14T22:13:20Z");
    EXPECT_EQ(e->data, JSONValue::parse(R"({"a":[1]})"));
    ASSERT_TRUE(e->surfaceOp) << "a present null stays";
    EXPECT_TRUE(e->surfaceOp->isNull());
    EXPECT_FALSE(event(R"({"type":"x","seq":1,"time":"yesterday"})")->time);

    std::unordered_set<DshSessionEvent> set{*e, *e, *event(R"({"type":"turn/start","seq":9})")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(DshTurnEndReason, Kinds) {
    using K = DshTurnEndReason::Kind;
    EXPECT_EQ(reason(R"({"kind":"completed"})"), DshTurnEndReason::of(K::completed));
    EXPECT_EQ(reason(R"({"kind":"aborted"})"), DshTurnEndReason::of(K::aborted));
    EXPECT_EQ(reason(R"({"kind":"interrupted"})"), DshTurnEndReason::of(K::interrupted));
    EXPECT_EQ(reason(R"({"kind":"blocked"})"), DshTurnEndReason::of(K::blocked));
    EXPECT_EQ(reason(R"({"kind":"max-tokens"})"), DshTurnEndReason::of(K::maxTokens));
    EXPECT_EQ(reason(R"({"kind":"max_tokens"})"), DshTurnEndReason::other("max_tokens"));
    EXPECT_EQ(reason(R"({"kind":"Completed"})"), DshTurnEndReason::other("Completed"));
    EXPECT_EQ(reason(R"({})"), DshTurnEndReason::other(""));
    EXPECT_EQ(reason("null"), DshTurnEndReason::other(""));
    EXPECT_EQ(reason(R"({"kind":"error","error":{"message":"boom"}})"), DshTurnEndReason::error("boom"));
    EXPECT_EQ(reason(R"({"kind":"error","error":"boom"})"), DshTurnEndReason::error(std::nullopt));

    EXPECT_EQ(event(R"({"type":"turn/end","seq":1})")->turnEndReason(), DshTurnEndReason::other(""));
    EXPECT_EQ(event(R"({"type":"turn/end","seq":1,"data":{"reason":{"kind":"aborted"}}})")->turnEndReason(),
              DshTurnEndReason::of(K::aborted));
    EXPECT_FALSE(event(R"({"type":"turn/start","seq":1,"data":{"reason":{"kind":"aborted"}}})")->turnEndReason());
}

TEST(DshSessionEvent, JoinedTextAndAccessors) {
    EXPECT_EQ(joined(R"([{"type":"text","text":"a"},{"type":"image","text":"x"},{"type":"text","text":"b"},
                         {"type":"text","text":3},"plain"])"),
              "ab");
    EXPECT_EQ(joined("[]"), "");
    EXPECT_FALSE(joined(R"({"type":"text","text":"a"})"));
    EXPECT_FALSE(DshSessionEvent::joinText(nullptr));

    EXPECT_FALSE(event(R"({"type":"user/message","seq":1,"data":{"content":"hi"}})")->messageText());
    EXPECT_EQ(event(R"({"type":"user/message","seq":1,"data":{"content":[{"type":"text","text":"hi"}]}})")->messageText(),
              "hi");
    EXPECT_FALSE(
        event(R"({"type":"assistant/message","seq":1,"data":{"content":[{"type":"text","text":"hi"}]}})")->messageText())
        << "assistant text lives under message.content only";
    EXPECT_EQ(event(R"({"type":"assistant/message","seq":1,"data":{"message":{"content":[{"type":"text","text":"yo"}]}}})")
                  ->messageText(),
              "yo");
    EXPECT_FALSE(event(R"({"type":"tool/call","seq":1,"data":{"content":[{"type":"text","text":"hi"}]}})")->messageText());

    EXPECT_EQ(event(R"({"type":"tool/call","seq":1,"data":{"source":{"kind":"user"}}})")->sourceKind(), "user");
    EXPECT_FALSE(event(R"({"type":"tool/call","seq":1,"data":{"source":{"kind":1}}})")->sourceKind());
    EXPECT_EQ(event(R"({"type":"session/title","seq":1,"data":{"title":"Fix it"}})")->sessionTitle(), "Fix it");
    EXPECT_FALSE(event(R"({"type":"session/title","seq":1,"data":{"title":5}})")->sessionTitle());
    EXPECT_FALSE(event(R"({"type":"session/rename","seq":1,"data":{"title":"x"}})")->sessionTitle());
}

TEST(DshSessionEvent, PromptsSentWithToolsContextShowTheUsersWords) {
    const std::string block = "\n\n<wendro-cli-context>\nWENDRO_TASK_ID=t\n</wendro-cli-context>";
    const auto text = [](std::string_view words, std::string_view rpcId) {
        JSONValue data = JSONValue::object(
            {{"content", JSONValue::array({JSONValue::object({{"type", "text"}, {"text", words}})})},
             {"source", JSONValue::object({{"kind", "user"}, {"rpcId", rpcId}})}});
        DshSessionEvent e{"user/message", 1, std::nullopt, data, std::nullopt};
        return *e.messageText();
    };
    EXPECT_EQ(text("fix it" + block, "wendro-tools-1"), "fix it");
    EXPECT_EQ(text("fix it" + block, "rpc-1"), "fix it" + block);
    EXPECT_EQ(text("fix it" + block + " later", "wendro-tools-1"), "fix it" + block + " later");
    EXPECT_EQ(text("a" + block + "b" + block, "wendro-tools-1"), "a" + block + "b") << "only the last block goes";
    EXPECT_EQ(DshTranscriptParser::stripCliContext("fix it" + block, std::nullopt), "fix it" + block);
    EXPECT_EQ(DshTranscriptParser::stripCliContext("x</wendro-cli-context>", "wendro-tools-1"), "x</wendro-cli-context>");
}

TEST(DshWebSessionSummary, Fields) {
    auto s = DshWebSessionSummary::decode(JSONValue::parse(R"({"sessionId":"s1","updatedAt":1700000000000,"running":true,
        "blank":true,"cwd":"/p","parentSessionId":"","origin":"web","title":"top",
        "projections":{"values":{"title":"Fix"},"asOfSeq":12}})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(ProtocolJSON::timestamp(*s->updatedAt), "2023-11-14T22:13:20Z");
    EXPECT_TRUE(s->running);
    EXPECT_TRUE(s->blank);
    EXPECT_EQ(s->cwd, "/p");
    EXPECT_EQ(s->parentSessionId, "");
    EXPECT_EQ(s->origin, "web");
    EXPECT_EQ(s->title, "Fix");
    EXPECT_EQ(s->asOfSeq, 12);

    s = DshWebSessionSummary::decode(JSONValue::parse(R"({"sessionId":"s1","running":"true","cwd":"","title":"top"})"));
    EXPECT_FALSE(s->running);
    EXPECT_FALSE(s->cwd);
    EXPECT_FALSE(s->title) << "the title comes only from the projections";
    EXPECT_FALSE(s->asOfSeq);
    for (std::string_view bad : {R"({"sessionId":""})", R"({"sessionId":1})", R"({})", R"("s1")"}) {
        EXPECT_FALSE(DshWebSessionSummary::decode(JSONValue::parse(bad))) << bad;
    }
}

}  // namespace
}  // namespace wendro
