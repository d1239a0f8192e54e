#include "WendroConnectors/Codex/CodexAppServerEvent.hpp"

#include "WendroConnectors/Codex/CodexApproval.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using C = CodexNotification::Case;

CodexNotification parse(const std::string& method, const char* params) {
    return CodexNotification::parse(method, JSONValue::parse(params));
}

TEST(CodexNotification, ReadsEachCaseAndFallsBackToOther) {
    auto started = parse("thread/started", R"({"thread":{"id":"t1","cwd":"/p"}})");
    EXPECT_EQ(started.value, C::threadStarted);
    EXPECT_EQ(started.threadId, "t1");
    EXPECT_EQ(*started.thread["cwd"]->stringValue(), "/p");
    EXPECT_EQ(parse("thread/started", R"({"thread":{}})").value, C::other);

    auto idle = parse("thread/status/changed", R"({"threadId":"t","status":{"type":"idle"}})");
    EXPECT_EQ(idle.threadStatus.value, CodexThreadStatus::Case::idle);
    auto plain = parse("thread/status/changed", R"({"threadId":"t","status":"idle"})");
    EXPECT_EQ(plain.threadStatus, (CodexThreadStatus{CodexThreadStatus::Case::unknown, ""}));

    auto failed = parse("turn/completed", R"({"threadId":"t","turn":{"id":"u","status":"failed",
        "error":{"message":"m","codexErrorInfo":"unauthorized"}}})");
    EXPECT_EQ(failed.turnStatus.value, CodexTurnStatus::Case::failed);
    EXPECT_EQ(failed.turnId, "u");
    EXPECT_EQ(failed.error, "m");
    EXPECT_EQ(failed.errorInfo, "unauthorized");
    auto stringError = parse("turn/completed", R"({"threadId":"t","turn":{"status":"failed","error":"s"}})");
    EXPECT_EQ(stringError.error, "s");
    EXPECT_EQ(stringError.errorInfo, std::nullopt);
    auto objectInfo = parse("turn/completed",
                            R"({"threadId":"t","turn":{"error":{"codexErrorInfo":{"usageLimitExceeded":{"a":1}}}}})");
    EXPECT_EQ(objectInfo.errorInfo, "usageLimitExceeded");
    auto twoMembers = parse("turn/completed", R"({"threadId":"t","turn":{"error":{"codexErrorInfo":{"a":1,"b":2}}}})");
    EXPECT_EQ(twoMembers.errorInfo, std::nullopt);
    auto nullError = parse("turn/completed", R"({"threadId":"t","turn":{"error":null}})");
    EXPECT_EQ(nullError.error, std::nullopt);
    auto noTurn = parse("turn/completed", R"({"threadId":"t"})");
    EXPECT_EQ(noTurn.turnId, "");
    EXPECT_EQ(noTurn.turnStatus, (CodexTurnStatus{CodexTurnStatus::Case::unknown, ""}));

    EXPECT_EQ(parse("item/agentMessage/delta", R"({"threadId":"t","itemId":"i"})").value, C::other);
    EXPECT_EQ(parse("item/agentMessage/delta", R"({"threadId":"t","delta":"d"})").itemId, "");
    EXPECT_EQ(parse("item/completed", R"({"threadId":"t","item":{"id":"i"}})").value, C::other);
    auto item = parse("item/completed",
                      R"({"threadId":"t","item":{"id":"i","type":"fileChange","changes":[{"path":"a"},{"kind":"add"}]}})");
    ASSERT_EQ(item.value, C::itemCompleted);
    ASSERT_EQ(item.item->changes.size(), 1u);
    EXPECT_EQ(item.item->changes[0], (CodexFileChange{"a", "update", ""}));
    EXPECT_EQ(item.turnId, std::nullopt);

    auto error = parse("error", "{}");
    EXPECT_EQ(error.value, C::serverError);
    EXPECT_EQ(error.message, "app-server 报错");
    EXPECT_EQ(parse("thread/tokenUsage/updated", R"({"threadId":"t"})").value, C::other);
}

TEST(CodexServerRequest, KindsFollowTheMethodExactly) {
    using K = CodexServerRequest::Kind::Case;
    EXPECT_EQ(CodexServerRequest::Kind::fromMethod("item/tool/requestUserInput").value, K::userInput);
    EXPECT_EQ(CodexServerRequest::Kind::fromMethod("Item/tool/requestUserInput").value, K::other);
    auto request = CodexServerRequest::make(CodexRequestID::number(0), "item/commandExecution/requestApproval",
                                            JSONValue::parse(R"({"threadId":"t","turnId":"u","itemId":3})"), {});
    EXPECT_EQ(request.kind.value, K::commandExecution);
    EXPECT_EQ(request.threadId, "t");
    EXPECT_EQ(request.itemId, std::nullopt);
    EXPECT_EQ(codexApprovalDecision("acceptForSession"), CodexApprovalDecision::acceptForSession);
    EXPECT_EQ(codexApprovalDecision("AcceptForSession"), std::nullopt);
}

CodexServerRequest requestOf(const std::string& method, const char* params) {
    return CodexServerRequest::make(CodexRequestID::number(1), method, JSONValue::parse(params), {});
}

TEST(CodexApproval, RepliesByKindAndDecision) {
    auto command = requestOf("item/commandExecution/requestApproval", "{}");
    EXPECT_EQ(replyPayload(command, CodexApprovalDecision::decline)->serialized(), R"({"decision":"decline"})");
    auto permissions = requestOf("item/permissions/requestApproval",
                                 R"({"permissions":{"network":{"enabled":true},"fileSystem":null,"macos":{}}})");
    EXPECT_EQ(replyPayload(permissions, CodexApprovalDecision::accept)->serialized(),
              R"({"permissions":{"network":{"enabled":true}},"scope":"turn"})");
    EXPECT_EQ(replyPayload(permissions, CodexApprovalDecision::acceptForSession)->serialized(),
              R"({"permissions":{"network":{"enabled":true}},"scope":"session"})");
    EXPECT_EQ(replyPayload(permissions, CodexApprovalDecision::decline)->serialized(), R"({"permissions":{},"scope":"turn"})");
    auto input = requestOf("item/tool/requestUserInput", R"({"questions":[{"id":"q1"},{"id":"q2"}]})");
    EXPECT_EQ(replyPayload(input, CodexApprovalDecision::accept)->serialized(), R"({"answers":{}})");
    EXPECT_EQ(userInputAnswers({{"q1", {" yes ", " "}}, {"zz", {"x"}}}, input)->serialized(),
              R"({"answers":{"q1":{"answers":["yes"]}}})");
    EXPECT_EQ(userInputAnswers({{"q1", {"  "}}}, input), std::nullopt);
    auto elicitation = requestOf("mcpServer/elicitation/request", "{}");
    EXPECT_EQ(replyPayload(elicitation, CodexApprovalDecision::decline), std::nullopt);
    EXPECT_EQ(declinePayload(elicitation)->serialized(), R"({"_meta":null,"action":"decline","content":null})");
    EXPECT_EQ(declinePayload(requestOf("item/unknown", "{}")), std::nullopt);
}

TEST(CodexApproval, PermissionSummaryNamesNetworkAndPaths) {
    auto requested = JSONValue::parse(R"({"network":{"enabled":false},"fileSystem":{"read":["/a","/b",3],"write":["/c"]}})");
    EXPECT_EQ(permissionSummary(&requested), "网络策略调整\n读取：/a、/b\n写入：/c");
    auto enabled = JSONValue::parse(R"({"network":{"enabled":true},"fileSystem":{"read":[]}})");
    EXPECT_EQ(permissionSummary(&enabled), "网络访问");
    EXPECT_EQ(permissionSummary(nullptr), "");
}

}  // namespace
}  // namespace wendro
