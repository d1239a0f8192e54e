#include "WendroProtocol/Event.hpp"

#include "WendroProtocol/DecodingExpectations.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolSamples.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using testing::dataError;
using testing::decodingFails;
using testing::ExpectedError;
using Kind = DecodingError::Kind;

const std::string emptySnapshot = R"({"agents":[],"tasks":[],"projects":[],"recentResults":[],"seq":0,"generatedAt":"g"})";

TEST(Notify, Coding) {
    const auto n = testing::decodeRoundTrip<Notify>(R"({"taskId":"t","category":"TASK_DONE","title":"Done","body":"完成",)"
                                                    R"("requestId":null,"agentName":null,"other":1})");
    EXPECT_EQ(n, Notify::taskDone("t", "Done", "完成"));
    EXPECT_EQ(ProtocolJSON::encode(n), R"({"body":"完成","category":"TASK_DONE","taskId":"t","title":"Done"})");

    EXPECT_EQ(ProtocolJSON::encode(Notify::taskApproval("t", "r1", "T", "B", "Codex")),
              R"({"agentName":"Codex","body":"B","category":"TASK_APPROVAL","requestId":"r1","taskId":"t","title":"T"})");
    EXPECT_EQ(Notify::taskInput("t", "T", "B").category, Notify::Category::taskInput);
    EXPECT_EQ(Notify::taskFailed("t", "T", "B").requestId, std::nullopt);

    EXPECT_TRUE(
        decodingFails<Notify>(R"({"taskId":"t","category":"taskDone","title":"","body":""})",
                              dataError({"category"}, "Cannot initialize Category from invalid String value taskDone")));
    EXPECT_TRUE(decodingFails<Notify>(R"({"taskId":"t","category":"TASK_DONE","title":""})", {Kind::missingKey, {"body"}, {}}));
    EXPECT_TRUE(decodingFails<Notify>(R"({"taskId":"t","category":"TASK_DONE","title":null,"body":""})",
                                      {Kind::wrongType, {"title"}, {}}));
}

TEST(Event, DecodingKeepsOnlyTheKindsPayload) {
    const auto removed = ProtocolJSON::decode<Event>(R"({"kind":"taskRemoved","taskId":""})");
    EXPECT_EQ(removed, Event::makeTaskRemoved(""));

    const auto withTask = ProtocolJSON::decode<Event>(R"({"kind":"taskRemoved","taskId":"t1","task":)" + testing::taskJSON() +
                                                      "}");
    EXPECT_FALSE(withTask.payload<TaskRecord>());
    EXPECT_EQ(ProtocolJSON::encode(withTask), R"({"kind":"taskRemoved","taskId":"t1"})");

    const auto snapshot = ProtocolJSON::decode<Event>(R"({"kind":"snapshot","snapshot":)" + emptySnapshot + "}");
    ASSERT_TRUE(snapshot.payload<Snapshot>());
    EXPECT_TRUE(snapshot.payload<Snapshot>()->tasks.empty());
}

TEST(Event, DecodingErrors) {
    struct Case {
        std::string json;
        ExpectedError error;
    };
    const std::vector<Case> cases = {
        {R"({"kind":"taskRemoved"})", dataError({"kind"}, "payload for kind taskRemoved is missing")},
        {R"({"kind":"taskRemoved","taskId":null})", dataError({"kind"}, "payload for kind taskRemoved is missing")},
        {R"({"kind":"notify","taskId":"t"})", dataError({"kind"}, "payload for kind notify is missing")},
        // a present foreign payload still has to be valid
        {R"({"kind":"taskRemoved","taskId":"t1","task":)" + testing::taskJSON("t1", R"(,"model":"-x")") + "}",
         dataError({"task", "model"}, "invalid model id")},
        {R"({"kind":"taskRemoved","taskId":"t1","notify":{"taskId":"t"}})", {Kind::missingKey, {"notify", "category"}, {}}},
        {R"({"kind":"TASK_DONE","taskId":"t"})",
         dataError({"kind"}, "Cannot initialize Kind from invalid String value TASK_DONE")},
        {R"({"kind":"Snapshot","snapshot":)" + emptySnapshot + "}",
         dataError({"kind"}, "Cannot initialize Kind from invalid String value Snapshot")},
        {R"({"kind":null,"taskId":"t"})", {Kind::wrongType, {"kind"}, {}}},
        {R"({"kind":3})", {Kind::wrongType, {"kind"}, {}}},
        {R"({"taskId":"t"})", {Kind::missingKey, {"kind"}, {}}},
        {R"({"kind":"taskRemoved","taskId":7})", {Kind::wrongType, {"taskId"}, {}}},
        {R"({"kind":"snapshot","snapshot":{"agents":[],"tasks":[{}],"projects":[],"recentResults":[],"seq":0,"generatedAt":""}})",
         {Kind::missingKey, jsonPath("snapshot", "tasks", 0, "id"), {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_TRUE(decodingFails<Event>(c.json, c.error));
    }
}

TEST(Event, ThePayloadHeldIsTheKindWritten) {
    const auto snapshot = ProtocolJSON::decode<Snapshot>(emptySnapshot);
    Event event = Event::makeTaskUpdated(ProtocolJSON::decode<TaskRecord>(testing::taskJSON()));
    event.content = snapshot;
    EXPECT_EQ(event.kind(), Event::Kind::snapshot);
    EXPECT_EQ(event, Event::makeSnapshot(snapshot));
    EXPECT_EQ(ProtocolJSON::encode(event),
              R"({"kind":"snapshot","snapshot":{"agents":[],"generatedAt":"g","projects":[],"recentMessages":[],)"
              R"("recentResults":[],"seq":0,"tasks":[]}})");
}

TEST(Event, EveryKindRoundTrips) {
    const std::vector<Event> events = {
        Event::makeSnapshot(ProtocolJSON::decode<Snapshot>(emptySnapshot)),
        Event::makeTaskUpdated(ProtocolJSON::decode<TaskRecord>(testing::taskJSON())),
        Event::makeTaskRemoved("t1"),
        Event::makeCommandResult(CommandResult{"c", true, std::nullopt, "t", "f", std::nullopt, std::nullopt, std::nullopt}),
        Event::makeNotify(Notify::taskApproval("t", "r", "Approve?", "rm -rf build/")),
        Event::makeTaskMessages(ProtocolJSON::decode<TaskMessages>(testing::messagesJSON())),
    };
    ASSERT_EQ(events.size(), allCases<Event::Kind>().size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind(), allCases<Event::Kind>()[i]);
        const std::string text = ProtocolJSON::encode(events[i]);
        EXPECT_EQ(ProtocolJSON::decode<Event>(text), events[i]) << text;
        EXPECT_EQ(ProtocolJSON::parse(text).size(), 2u) << text;
    }
    EXPECT_EQ(ProtocolJSON::encode(events[4]),
              R"({"kind":"notify","notify":{"body":"rm -rf build/","category":"TASK_APPROVAL","requestId":"r",)"
              R"("taskId":"t","title":"Approve?"}})");
}

}  // namespace
}  // namespace wendro
