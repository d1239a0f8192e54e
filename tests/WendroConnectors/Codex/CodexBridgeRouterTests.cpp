// The bridge's routing between the desktop app, the shared app-server and the daemon.
#include "WendroConnectors/Codex/CodexBridgeRouter.hpp"

#include <gtest/gtest.h>

using namespace wendro;
using Delivery = CodexBridgeRouter::Delivery;
using Failure = CodexBridgeRouter::Failure;

namespace {

JSONValue j(std::string_view text) { return JSONValue::parse(text); }

std::vector<Delivery> agentOK(CodexBridgeRouter& router, const JSONValue& message, const std::string& session) {
    auto routed = router.routeFromAgent(message, session);
    if (!std::holds_alternative<std::vector<Delivery>>(routed)) throw std::runtime_error("refused");
    return std::get<std::vector<Delivery>>(routed);
}

std::optional<Failure> refusal(CodexBridgeRouter& router, const JSONValue& message, const std::string& session) {
    auto routed = router.routeFromAgent(message, session);
    if (auto* failure = std::get_if<Failure>(&routed)) return *failure;
    return std::nullopt;
}

// A router whose desktop has initialized, with the daemon connected as "s1".
CodexBridgeRouter readyRouter() {
    CodexBridgeRouter router;
    router.routeFromDesktop(j(R"({"id":0,"method":"initialize","params":{}})"));
    router.routeFromUpstream(j(R"({"id":"wendro-1","result":{"userAgent":"codex"}})"));
    router.connectAgent("s1");
    return router;
}

}  // namespace

TEST(CodexBridgeRouterTest, DesktopRequestsGetRewrittenIdsAndAnswersComeBack) {
    CodexBridgeRouter router;
    EXPECT_EQ(router.routeFromDesktop(j(R"({"id":7,"method":"thread/list"})")),
              std::vector<Delivery>{Delivery::upstream(j(R"({"id":"wendro-1","method":"thread/list"})"))});
    EXPECT_EQ(router.routeFromUpstream(j(R"({"id":"wendro-1","result":{"data":[]}})")),
              std::vector<Delivery>{Delivery::desktop(j(R"({"id":7,"result":{"data":[]}})"))});
    // Answered once: a repeat is dropped; so is an answer to nothing, and the number 1 is not "wendro-1".
    EXPECT_TRUE(router.routeFromUpstream(j(R"({"id":"wendro-1","result":{}})")).empty());
    EXPECT_TRUE(router.routeFromUpstream(j(R"({"id":1,"result":{}})")).empty());
    // Notifications pass unchanged; a desktop answer to no server request is dropped.
    EXPECT_EQ(router.routeFromDesktop(j(R"({"method":"initialized"})")),
              std::vector<Delivery>{Delivery::upstream(j(R"({"method":"initialized"})"))});
    EXPECT_TRUE(router.routeFromDesktop(j(R"({"id":"x","result":{}})")).empty());
}

TEST(CodexBridgeRouterTest, TheDesktopInitializeMakesTheBridgeReady) {
    CodexBridgeRouter router;
    router.connectAgent("s1");
    EXPECT_EQ(refusal(router, j(R"({"id":1,"method":"thread/start"})"), "s1"), Failure::notReady);
    router.routeFromDesktop(j(R"({"id":0,"method":"initialize"})"));
    router.routeFromUpstream(j(R"({"id":"wendro-1","error":{"code":1,"message":"no"}})"));
    EXPECT_FALSE(router.initializeResult());
    router.routeFromDesktop(j(R"({"id":1,"method":"initialize"})"));
    router.routeFromUpstream(j(R"({"id":"wendro-2","result":{"codexHome":"/h"}})"));
    EXPECT_EQ(router.initializeResult(), j(R"({"codexHome":"/h"})"));
}

TEST(CodexBridgeRouterTest, WhatTheDaemonMaySend) {
    CodexBridgeRouter router = readyRouter();
    EXPECT_EQ(refusal(router, j(R"({"id":1,"method":"thread/start"})"), "other"), Failure::staleSession);
    EXPECT_EQ(refusal(router, j(R"({"id":1,"method":"initialize"})"), "s1"), Failure::forbiddenMethod);
    EXPECT_EQ(refusal(router, j(R"({"id":1,"method":"model/list"})"), "s1"), Failure::forbiddenMethod);
    EXPECT_EQ(refusal(router, j(R"({"method":"turn/start"})"), "s1"), Failure::forbiddenMethod);
    EXPECT_EQ(refusal(router, j(R"({"id":1,"result":{}})"), "s1"), Failure::unknownApproval);
    EXPECT_EQ(
        agentOK(router, j(R"({"id":1,"method":"thread/start","params":{"cwd":"/w"}})"), "s1"),
        std::vector<Delivery>{Delivery::upstream(j(R"({"id":"wendro-2","method":"thread/start","params":{"cwd":"/w"}})"))});
    EXPECT_EQ(router.routeFromUpstream(j(R"({"id":"wendro-2","result":{"thread":{}}})")),
              std::vector<Delivery>{Delivery::agent("s1", j(R"({"id":1,"result":{"thread":{}}})"))});
    // An answer to an earlier daemon session is dropped.
    agentOK(router, j(R"({"id":2,"method":"thread/read"})"), "s1");
    router.connectAgent("s2");
    EXPECT_TRUE(router.routeFromUpstream(j(R"({"id":"wendro-3","result":{}})")).empty());
}

TEST(CodexBridgeRouterTest, OutstandingRequestsAreBounded) {
    CodexBridgeRouter router = readyRouter();
    for (int i = 0; i < 1024; ++i) router.routeFromDesktop(JSONValue::object({{"id", i}, {"method", "thread/list"}}));
    EXPECT_EQ(router.outstandingCount(), 1024u);
    EXPECT_EQ(router.routeFromDesktop(j(R"({"id":"over","method":"thread/list"})")),
              std::vector<Delivery>{Delivery::desktop(
                  j(R"({"id":"over","error":{"code":-32000,"message":"Codex bridge request limit exceeded"}})"))});
    EXPECT_EQ(refusal(router, j(R"({"id":1,"method":"thread/start"})"), "s1"), Failure::tooManyRequests);
    router.routeFromUpstream(j(R"({"id":"wendro-2","result":{}})"));
    EXPECT_EQ(agentOK(router, j(R"({"id":1,"method":"thread/start"})"), "s1").size(), 1u);
}

TEST(CodexBridgeRouterTest, ApprovalsReachBothAndTheFirstAnswerWins) {
    CodexBridgeRouter router = readyRouter();
    const JSONValue ask = j(
        R"({"id":5,"method":"item/commandExecution/requestApproval","params":{"threadId":"t1","turnId":"u1"}})");
    EXPECT_EQ(router.routeFromUpstream(ask), (std::vector<Delivery>{Delivery::desktop(ask), Delivery::agent("s1", ask)}));
    EXPECT_EQ(agentOK(router, j(R"({"id":5,"result":{"decision":"accept"}})"), "s1"),
              (std::vector<Delivery>{
                  Delivery::upstream(j(R"({"id":5,"result":{"decision":"accept"}})")),
                  Delivery::desktop(j(R"({"method":"serverRequest/resolved","params":{"requestId":5,"threadId":"t1"}})"))}));
    EXPECT_TRUE(router.routeFromDesktop(j(R"({"id":5,"result":{"decision":"decline"}})")).empty());

    // Answered by the desktop first: the daemon hears it is settled, its answer is refused.
    const JSONValue ask2 = j(R"({"id":6,"method":"item/fileChange/requestApproval","params":{}})");
    router.routeFromUpstream(ask2);
    EXPECT_EQ(router.routeFromDesktop(j(R"({"id":6,"result":{}})")),
              (std::vector<Delivery>{
                  Delivery::upstream(j(R"({"id":6,"result":{}})")),
                  Delivery::agent("s1", j(R"({"method":"serverRequest/resolved","params":{"requestId":6,"threadId":""}})"))}));
    EXPECT_EQ(refusal(router, j(R"({"id":6,"result":{}})"), "s1"), Failure::unknownApproval);

    // Other server requests are the desktop's alone.
    const JSONValue other = j(R"({"id":7,"method":"mcpServer/elicitation/request","params":{}})");
    EXPECT_EQ(router.routeFromUpstream(other), std::vector<Delivery>{Delivery::desktop(other)});
    EXPECT_EQ(refusal(router, j(R"({"id":7,"result":{}})"), "s1"), Failure::unknownApproval);
    EXPECT_EQ(router.routeFromDesktop(j(R"({"id":7,"result":{}})")).size(), 1u);
}

TEST(CodexBridgeRouterTest, OnlyTheNewest128ServerRequestsAreKept) {
    CodexBridgeRouter router = readyRouter();
    for (int i = 0; i < 129; ++i)
        router.routeFromUpstream(JSONValue::object({{"id", i}, {"method", "item/tool/requestUserInput"}}));
    EXPECT_TRUE(router.routeFromDesktop(j(R"({"id":0,"result":{}})")).empty());
    EXPECT_EQ(router.routeFromDesktop(j(R"({"id":1,"result":{}})")).size(), 2u);
}

TEST(CodexBridgeRouterTest, ACompletedTurnSettlesItsRequests) {
    CodexBridgeRouter router = readyRouter();
    auto ask = [&](int id, const char* thread, const char* turn) {
        JSONValue::Object params;
        if (thread) params.emplace("threadId", thread);
        if (turn) params.emplace("turnId", turn);
        router.routeFromUpstream(JSONValue::object(
            {{"id", id}, {"method", "item/commandExecution/requestApproval"}, {"params", JSONValue(std::move(params))}}));
    };
    router.routeFromUpstream(j(R"({"method":"turn/started","params":{"threadId":"t1","turn":{"id":"u1"}}})"));
    ask(1, "t1", "u1");
    ask(2, "t1", nullptr);
    ask(3, "t1", "u2");
    ask(4, "t2", "u1");
    const JSONValue done = j(R"({"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"u1"}}})");
    EXPECT_EQ(router.routeFromUpstream(done), (std::vector<Delivery>{Delivery::desktop(done), Delivery::agent("s1", done)}));
    std::vector<JSONValue> replay = router.connectAgent("s2");
    std::vector<JSONValue> ids;
    for (const auto& m : replay) ids.push_back(*m["id"]);
    EXPECT_EQ(ids, (std::vector<JSONValue>{3, 4})) << "no turn runs any more; requests 1 and 2 ended with theirs";

    // The app-server settling a request itself.
    router.routeFromUpstream(j(R"({"method":"serverRequest/resolved","params":{"requestId":3}})"));
    EXPECT_EQ(router.connectAgent("s3").size(), 1u);
}

TEST(CodexBridgeRouterTest, ANewDaemonHearsOfRunningTurnsThenPendingApprovals) {
    CodexBridgeRouter router = readyRouter();
    const JSONValue second = j(R"({"method":"turn/started","params":{"threadId":"b","turn":{"id":"x"}}})");
    const JSONValue first = j(R"({"method":"turn/started","params":{"threadId":"a","turn":{"id":"y"}}})");
    const JSONValue ask = j(R"({"id":9,"method":"item/permissions/requestApproval","params":{"threadId":"b"}})");
    router.routeFromUpstream(second);
    router.routeFromUpstream(first);
    router.routeFromUpstream(ask);
    router.routeFromUpstream(j(R"({"id":10,"method":"mcpServer/elicitation/request"})"));
    EXPECT_EQ(router.connectAgent("s2"), (std::vector<JSONValue>{first, second, ask}));
    router.disconnectAgent();
    EXPECT_FALSE(router.agentSession());
    EXPECT_EQ(router.routeFromUpstream(first).size(), 1u) << "no daemon: the desktop alone";
}

TEST(CodexBridgeRouterTest, RewritingIds) {
    EXPECT_EQ(CodexBridgeRouter::withID(j(R"({"id":1,"method":"m"})"), "n"), j(R"({"id":"n","method":"m"})"));
    EXPECT_EQ(CodexBridgeRouter::withID(j("[1]"), 3), j(R"({"id":3})"));
}
