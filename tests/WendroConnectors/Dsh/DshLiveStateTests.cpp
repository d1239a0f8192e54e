#include "WendroConnectors/Dsh/DshLiveState.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

DshSessionEvent ev(std::string_view json) { return *DshSessionEvent::decode(JSONValue::parse(json)); }
DshTime at(std::int64_t seconds) { return DshTime(std::chrono::seconds(seconds)); }

TEST(DshLiveState, FoldsTurnsRepliesAndErrors) {
    DshLiveState s;
    s.apply(ev(R"({"type":"turn/start","seq":1,"time":1000000})"));
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.updatedAt, at(1000));
    s.apply(ev(
        R"({"type":"assistant/message","seq":2,"time":2000000,"data":{"message":{"content":[{"type":"text","text":"  ok  "}]}}})"));
    EXPECT_EQ(s.lastMessage, "ok");
    EXPECT_TRUE(s.repliedThisTurn);
    s.apply(ev(R"({"type":"turn/end","seq":3,"data":{"reason":{"kind":"error","error":{"message":"boom"}}}})"));
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.lastMessage, "ok") << "the reply of the turn stays";
    EXPECT_EQ(s.turnEnd, DshTurnEndReason::error("boom"));

    s.apply(ev(R"({"type":"turn/start","seq":4,"time":500000})"));
    EXPECT_EQ(s.updatedAt, at(2000)) << "an older time leaves the stamp";
    EXPECT_FALSE(s.turnEnd);
    s.apply(ev(R"({"type":"turn/end","seq":5,"data":{"reason":{"kind":"error","error":{"message":"boom"}}}})"));
    EXPECT_EQ(s.lastMessage, "boom") << "without a reply the error is the last message";

    s.apply(ev(R"({"type":"session/title","seq":6,"time":9000000,"data":{"title":"  Fix  "}})"));
    EXPECT_EQ(s.title, "Fix");
    EXPECT_EQ(s.updatedAt, at(2000)) << "titles do not stamp";
    const DshLiveState before = s;
    s.apply(ev(R"({"type":"turn/start","seq":7,"surfaceOp":"replace"})"));
    EXPECT_EQ(s, before);
    s.apply(ev(R"({"type":"user/message","seq":8,"time":3000000,"data":{"source":{"kind":"system"}}})"));
    EXPECT_EQ(s, before);

    const std::string longReply(600, 'x');
    s.apply(DshSessionEvent{"assistant/message", 9, std::nullopt,
                            JSONValue::parse(R"({"message":{"content":[{"type":"text","text":")" + longReply + "\"}]}}"),
                            std::nullopt});
    EXPECT_EQ(s.lastMessage, std::string(500, 'x'));
}

TEST(DshLiveState, ToolsAndApprovals) {
    DshLiveState s;
    for (int i = 0; i < 65; ++i)
        s.apply(ev(R"({"type":"tool/call","seq":1,"data":{"callId":"c)" + std::to_string(i) +
                   R"(","name":"Bash","arguments":"{}"}})"));
    EXPECT_EQ(s.tools.size(), 64u);
    EXPECT_FALSE(s.tools.contains("c0"));
    EXPECT_EQ(s.toolOrder.front(), "c1");
    s.apply(ev(R"({"type":"tool/call","seq":2,"data":{"callId":"c5","arguments":7}})"));
    EXPECT_EQ(s.tools.at("c5"), (DshToolCall{"tool", std::nullopt}));
    EXPECT_EQ(s.toolOrder[4], "c5") << "a repeated call keeps its place";

    s.apply(ev(R"({"type":"approval/asked","seq":3,"data":{"id":"a1","callId":"c1"}})"));
    EXPECT_EQ(s.apply(ev(R"({"type":"approval/decided","seq":4,"data":{"id":"a1"}})")), "c1");
    EXPECT_TRUE(s.approvals.empty());
    EXPECT_FALSE(s.apply(ev(R"({"type":"approval/decided","seq":5,"data":{"id":"zz"}})")));
}

DshSessionFacts facts(std::string id, DshTime updated) {
    return DshSessionFacts{std::move(id), "/w/proj", std::nullopt, std::nullopt, updated, false, false};
}

TEST(DshSessionFacts, RecordsStatusesTitlesAndIdleSessions) {
    const DshTime now = at(1'800'000'000);
    DshSessionFacts f = facts("s1", now - std::chrono::hours(1));
    DshLiveState live;
    live.turnEnd = DshTurnEndReason::of(DshTurnEndReason::Kind::maxTokens);
    TaskRecord r = f.taskRecord(&live, std::nullopt, nullptr, true, now);
    EXPECT_EQ(r.id, "dsh:s1");
    EXPECT_EQ(r.status, TaskStatus::failed);
    EXPECT_EQ(r.title, "proj");
    EXPECT_EQ(r.origin, TaskOrigin::desktop);
    EXPECT_EQ(r.updatedAt, ProtocolJSON::timestamp(now - std::chrono::hours(1)));
    EXPECT_EQ(r.startedAt, r.updatedAt);
    f.updatedAt = now - std::chrono::hours(48);
    EXPECT_EQ(f.taskRecord(&live, std::nullopt, nullptr, true, now).status, TaskStatus::idle);

    f.openTurnRecent = true;
    EXPECT_EQ(f.taskRecord(nullptr, std::nullopt, nullptr, true, now).status, TaskStatus::running);
    f.openTurnRecent = false;
    f.webRunning = true;
    PendingRequest request;
    request.id = "e1";
    request.summary = "Bash 请求授权";
    r = f.taskRecord(nullptr, DshPending{TaskStatus::waitingApproval, request}, nullptr, true, now);
    EXPECT_EQ(r.status, TaskStatus::waitingApproval) << "a waiting request wins over running";
    EXPECT_EQ(r.pendingRequest, request);

    f = facts("s1", now);
    f.title = "one\ntwo\n\nthree " + std::string(100, 'x');
    r = f.taskRecord(nullptr, std::nullopt, nullptr, false, now);
    EXPECT_EQ(r.title, ("one two three " + std::string(100, 'x')).substr(0, 80));

    TaskRecord acp;
    acp.id = "dsh:s1";
    acp.title = "the user's words";
    acp.projectName = "proj";
    acp.startedAt = "2020-01-01T00:00:00Z";
    acp.updatedAt = "2020-01-01T00:00:00Z";
    r = f.taskRecord(nullptr, std::nullopt, &acp, false, now);
    EXPECT_EQ(r.title, "the user's words");
    EXPECT_EQ(r.startedAt, "2020-01-01T00:00:00Z");
    acp.title = "proj";
    EXPECT_EQ(f.taskRecord(nullptr, std::nullopt, &acp, false, now).title,
              ("one two three " + std::string(100, 'x')).substr(0, 80))
        << "a record titled with its project's name takes the session's title";
    acp.title = "s1";
    EXPECT_TRUE(hasPlaceholderTitle(acp));
}

TEST(DshSessionFacts, APassKeepsRecentEmbeddedRecordsAndDropsOldOnes) {
    const DshTime now = at(1'800'000'000);
    TaskRecord yesterday;
    yesterday.id = "dsh:phone1";
    yesterday.source = TaskSource::dsh;
    yesterday.updatedAt = ProtocolJSON::timestamp(now - std::chrono::hours(24));
    TaskRecord old = yesterday;
    old.id = "dsh:phone2";
    old.updatedAt = ProtocolJSON::timestamp(now - std::chrono::hours(24 * 8));
    TaskRecord other = yesterday;
    other.id = "acp:x:y";
    other.source = TaskSource::acp;
    const auto records = DshSessionFacts::taskRecords(
        {facts("s1", now), facts("s2", now - std::chrono::hours(24 * 8)), facts("s1", now - std::chrono::hours(2))},
        {yesterday, old, other}, {}, true, now);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, "dsh:s1");
    EXPECT_EQ(records[0].updatedAt, ProtocolJSON::timestamp(now - std::chrono::hours(2))) << "a later facts value replaces";
    EXPECT_EQ(records[1].id, "dsh:phone1");
    EXPECT_TRUE(records[1].controllable);

    DshWebSessionSummary web{"w1", now, true, false, "/w", std::nullopt, std::nullopt, "T", std::nullopt};
    EXPECT_TRUE(DshSessionFacts::fromWeb(web)->webRunning);
    web.origin = "subagent";
    EXPECT_FALSE(DshSessionFacts::fromWeb(web));
    web.origin.reset();
    web.cwd = "";
    EXPECT_FALSE(DshSessionFacts::fromWeb(web));
}

}  // namespace
}  // namespace wendro
