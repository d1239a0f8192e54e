#include "WendroConnectors/Dsh/DshWebFrames.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

JSONValue json(std::string_view text) { return JSONValue::parse(text); }

DshEventsFrame events(std::string_view text) { return DshEventsFrame::decode(json(text)); }
DshFollowFrame follow(std::string_view text) { return DshFollowFrame::decode(json(text)); }
DshSessionEmit emit(std::string_view name, std::string_view args) {
    return DshSessionEmit::decode(name, *json(args).arrayValue());
}
DshEventsFrame otherEvents(std::string type) { return {DshEventsFrame::Other{std::move(type)}}; }
DshSessionEmit otherEmit(std::string name) { return {DshSessionEmit::Other{std::move(name)}}; }

const auto at1700000000 = DshTime(std::chrono::seconds(1700000000));

TEST(DshEventsFrame, ReadyNeedsAClientId) {
    EXPECT_EQ(events(R"({"type":"ready","clientId":"c1","host":{"home":"/h/.dsh"}})"),
              (DshEventsFrame{DshEventsFrame::Ready{"c1", "/h/.dsh"}}));
    EXPECT_EQ(events(R"({"type":"ready","clientId":"c1"})"), (DshEventsFrame{DshEventsFrame::Ready{"c1", std::nullopt}}));
    for (auto text : {R"({"type":"ready","clientId":""})", R"({"type":"ready","clientId":7})", R"({"type":"ready"})"})
        EXPECT_EQ(events(text), otherEvents("ready")) << text;
    EXPECT_EQ(events(R"({"type":42})"), otherEvents(""));
    EXPECT_EQ(events(R"("text")"), otherEvents(""));
    EXPECT_EQ(events(R"({"type":"whatever"})"), otherEvents("whatever"));
}

TEST(DshEventsFrame, CancelTakesAnyTextEventId) {
    EXPECT_EQ(events(R"({"type":"cancel","eventId":"e1"})"), (DshEventsFrame{DshEventsFrame::Cancel{"e1"}}));
    EXPECT_EQ(events(R"({"type":"cancel","eventId":""})"), (DshEventsFrame{DshEventsFrame::Cancel{""}}));
    EXPECT_EQ(events(R"({"type":"cancel","eventId":5})"), otherEvents("cancel"));
}

TEST(DshSessionEmit, NoticesAndTheirArguments) {
    EXPECT_EQ(events(R"({"type":"emit"})"), (DshEventsFrame{DshEventsFrame::Emit{otherEmit("")}}));
    EXPECT_EQ(events(R"({"type":"emit","event":"api-session/removed","args":{"0":"s1"}})"),
              (DshEventsFrame{DshEventsFrame::Emit{otherEmit("api-session/removed")}}))
        << "args that are an object are no arguments";
    EXPECT_EQ(emit("api-session/removed", R"(["s1"])"), (DshSessionEmit{DshSessionEmit::Removed{"s1"}}));
    EXPECT_EQ(emit("api-session/removed", R"([1])"), otherEmit("api-session/removed"));

    EXPECT_EQ(emit("api-session/status", R"(["s1",false])"), (DshSessionEmit{DshSessionEmit::Status{"s1", false}}));
    EXPECT_EQ(emit("api-session/status", R"(["s1",true])"), (DshSessionEmit{DshSessionEmit::Status{"s1", true}}));
    EXPECT_EQ(emit("api-session/status", R"(["s1","true"])"), otherEmit("api-session/status"));
    EXPECT_EQ(emit("api-session/status", R"(["s1"])"), otherEmit("api-session/status"));

    EXPECT_EQ(emit("api-session/activity", R"(["s1"])"), (DshSessionEmit{DshSessionEmit::Activity{"s1", std::nullopt}}));
    EXPECT_EQ(emit("api-session/activity", R"(["s1",1700000000000])"),
              (DshSessionEmit{DshSessionEmit::Activity{"s1", at1700000000}}));
    EXPECT_EQ(emit("api-session/activity", R"(["s1","soon"])"), (DshSessionEmit{DshSessionEmit::Activity{"s1", std::nullopt}}));

    EXPECT_EQ(emit("api-session/error", R"(["s1",3])"), (DshSessionEmit{DshSessionEmit::Error{"s1", std::nullopt}}));
    EXPECT_EQ(emit("api-session/error", R"(["s1","boom"])"), (DshSessionEmit{DshSessionEmit::Error{"s1", "boom"}}));

    EXPECT_EQ(emit("api-session/added", R"([{"title":"x"}])"), otherEmit("api-session/added"));
    auto added = emit("api-session/added", R"([{"sessionId":"s2","running":true,"projections":{"values":{"title":"T"}}}])");
    ASSERT_TRUE(std::holds_alternative<DshSessionEmit::Added>(added.value));
    const auto& summary = std::get<DshSessionEmit::Added>(added.value).summary;
    EXPECT_EQ(summary.sessionId, "s2");
    EXPECT_TRUE(summary.running);
    EXPECT_EQ(summary.title, "T");
    EXPECT_EQ(emit("api-session/renamed", R"(["s1"])"), otherEmit("api-session/renamed"));
}

TEST(DshWaterfall, ApprovalsAndQuestions) {
    EXPECT_EQ(events(R"({"type":"waterfall","eventId":"e1","event":"approval/request"})"), otherEvents("waterfall"));
    EXPECT_EQ(events(R"({"type":"waterfall","eventId":"","agentId":"s1","event":"approval/request"})"),
              otherEvents("waterfall"));

    EXPECT_EQ(DshWaterfall::decode(json(R"({"eventId":"e1","agentId":"s1","event":"approval/request"})")),
              (DshWaterfall{"e1", "s1", DshWaterfall::Approval{}}));
    EXPECT_EQ(DshWaterfall::decode(json(R"({"eventId":"e1","agentId":"s1","event":"approval/request",)"
                                        R"("request":{"toolName":"bash","callId":"c9","reason":7}})")),
              (DshWaterfall{"e1", "s1", DshWaterfall::Approval{"bash", "c9", std::nullopt}}));
    EXPECT_EQ(DshWaterfall::decode(json(R"({"eventId":"e1","agentId":"s1"})")),
              (DshWaterfall{"e1", "s1", DshWaterfall::Other{""}}));

    auto asked = DshWaterfall::decode(json(
        R"({"eventId":"e2","agentId":"s1","event":"user-questions/request","request":{"questions":[)"
        R"({"id":"q1","question":"Which?","header":"H","options":[{"label":"a"},"b",{"label":3},{"label":"c"}],"multiSelect":true},)"
        R"({"question":"no id"},)"
        R"({"id":"q2","options":["x","y"]}]}})"));
    ASSERT_TRUE(asked);
    const auto& questions = std::get<DshWaterfall::Questions>(asked->request).questions;
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0], (DshQuestion{"q1", "Which?", "H", std::nullopt, {"a", "c"}, true}));
    EXPECT_EQ(questions[1], (DshQuestion{"q2", "", std::nullopt, std::nullopt, {}, false}));

    auto none = DshWaterfall::decode(json(R"({"eventId":"e3","agentId":"s1","event":"user-questions/request",)"
                                          R"("request":{"questions":[{"question":"no id"}]}})"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->request, (DshWaterfall::Request{DshWaterfall::Questions{}}));
}

TEST(DshFollowFrame, SnapshotsEventsAndOthers) {
    auto snapshot = follow(R"({"type":"snapshot","header":{"type":"session","id":"s1"},"cursor":7.0,)"
                           R"("records":[{"type":"session","id":"s1"},{"type":"turn/start","seq":6},)"
                           R"({"type":"event","event":{"type":"turn/end","seq":7}}],"hasMore":true})");
    ASSERT_TRUE(std::holds_alternative<DshFollowFrame::Snapshot>(snapshot.value));
    const auto& s = std::get<DshFollowFrame::Snapshot>(snapshot.value);
    ASSERT_TRUE(s.header);
    EXPECT_EQ(s.header->id, "s1");
    EXPECT_EQ(s.cursor, 7);
    ASSERT_EQ(s.events.size(), 2u) << "the header record is no event";
    EXPECT_EQ(s.events[1].type, "turn/end");
    EXPECT_TRUE(s.hasMore);

    auto headless = follow(R"({"type":"snapshot","header":{"cwd":"/x"},"records":"none","hasMore":"yes"})");
    EXPECT_EQ(headless, (DshFollowFrame{DshFollowFrame::Snapshot{}}));

    auto live = follow(R"({"type":"event","event":{"type":"assistant/message","seq":3,"time":1700000000000}})");
    ASSERT_TRUE(std::holds_alternative<DshFollowFrame::Event>(live.value));
    EXPECT_EQ(std::get<DshFollowFrame::Event>(live.value).event.seq, 3);
    EXPECT_EQ(std::get<DshFollowFrame::Event>(live.value).event.time, at1700000000);

    EXPECT_EQ(follow(R"({"type":"event","seq":3})"), (DshFollowFrame{DshFollowFrame::Other{"event"}}))
        << "the event's fields at the top level are not read";
    EXPECT_EQ(follow(R"({"type":"ping"})"), (DshFollowFrame{DshFollowFrame::Other{"ping"}}));
    EXPECT_EQ(follow("[]"), (DshFollowFrame{DshFollowFrame::Other{""}}));
}

}  // namespace
}  // namespace wendro
