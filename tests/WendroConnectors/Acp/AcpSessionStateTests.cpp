// One ACP session's record, transcript and turn bookkeeping, and the task ids of its sessions.
#include "WendroConnectorKit/AgentClientProtocol/AcpSessionState.hpp"

#include <gtest/gtest.h>

using namespace wendro;
using U = AcpSessionUpdate;

namespace {

TaskRecord record(std::string title = "app", std::string projectName = "app") {
    TaskRecord r;
    r.id = "acp:a:s";
    r.source = TaskSource::acp;
    r.title = std::move(title);
    r.projectPath = "/p/app";
    r.projectName = std::move(projectName);
    r.status = TaskStatus::idle;
    r.lastMessage = "earlier";
    r.connectorId = "a";
    return r;
}

AcpPermissionRequest permission(std::string callId, std::optional<std::string> title = std::nullopt) {
    return AcpPermissionRequest{
        "s",
        AcpToolCall{std::move(callId), std::move(title), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {AcpPermissionOption{"allow", "Allow", "allow_once"}, AcpPermissionOption{"no", "No", "reject_once"}}};
}

}  // namespace

TEST(AcpSessionStateTest, APromptAndStreamedChunksMakeOneItemEach) {
    AcpSessionState state(record());
    EXPECT_FALSE(state.titleLocked);
    state.beginTurn("fix\r\n the  bug\n", {}, "T1");
    EXPECT_EQ(state.record.title, "fix  the  bug");
    EXPECT_TRUE(state.titleLocked);
    EXPECT_TRUE(state.running);
    EXPECT_EQ(state.record.status, TaskStatus::running);
    EXPECT_EQ(state.record.updatedAt, "T1");
    state.apply(U{U::UserMessage{"fix the bug", {}}}, "T2");  // the agent's echo
    state.apply(U{U::AgentMessage{"Hel", {}}}, "T2");
    state.apply(U{U::AgentMessage{"lo", {}}}, "T3");
    ASSERT_EQ(state.transcript.items.size(), 2u);
    EXPECT_EQ(state.transcript.items[0].id, "1-1");
    EXPECT_EQ(state.transcript.items[1].id, "1-2");
    EXPECT_EQ(state.transcript.items[1].text, "Hello");
    EXPECT_EQ(state.transcript.items[1].createdAt, "T2");
    EXPECT_EQ(state.turnText, "Hello");
    EXPECT_EQ(state.record.updatedAt, "T1");  // updates leave the record's time alone

    // a tool between two texts: the text after it is a new segment; the next prompt a new turn
    state.apply(U{U::ToolCallUpdate{AcpToolCall{"c1", std::nullopt, std::nullopt, "pending", std::nullopt, std::nullopt}}},
                "T4");
    state.apply(U{U::ToolCall{AcpToolCall{"c1", "Read file", "read", std::nullopt, std::nullopt, std::nullopt}}}, "T5");
    state.apply(U{U::AgentMessage{"done", {}}}, "T6");
    state.finishTurn(AcpStopReason::endTurn, std::nullopt, "T7");
    state.beginTurn("", {AcpImage{"iVBORw0KGgo=", "image/png"}}, "T8");
    state.apply(U{U::AgentMessage{"seen", {}}}, "T9");
    std::vector<std::string> ids;
    for (const auto& item : state.transcript.items) ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"1-1", "1-2", "tool-c1", "1-3", "2-1", "2-2"}));
    EXPECT_EQ(state.transcript.items[2].text, "Read file");
    EXPECT_EQ(state.transcript.items[2].createdAt, "T4");

    auto entries = state.transcript.entries();
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[4].message.role, Message::Role::user);
    ASSERT_EQ(entries[4].images.size(), 1u);
    EXPECT_EQ(entries[0].message.text, "fix\r\n the  bug");
}

TEST(AcpSessionStateTest, ReplayedUserMessagesStartTurnsAndEmptyPromptsLeaveTheTitle) {
    AcpSessionState replay(record());
    replay.apply(U{U::UserMessage{"one", {}}}, "T1");
    replay.apply(U{U::AgentMessage{"a", {}}}, "T1");
    replay.apply(U{U::UserMessage{"two", {}}}, "T2");
    ASSERT_EQ(replay.transcript.items.size(), 3u);
    EXPECT_EQ(replay.transcript.items[2].id, "2-1");
    EXPECT_EQ(replay.turnText, "");

    AcpSessionState byId(record("sess-1", ""));  // the title fell back to the session id
    EXPECT_TRUE(byId.titleLocked);
    byId.beginTurn("a prompt", {}, "T");
    EXPECT_EQ(byId.record.title, "sess-1");

    AcpSessionState blank(record());
    blank.apply(U{U::SessionInfo{"\n \r\n"}}, "T");
    EXPECT_EQ(blank.record.title, "app");
    EXPECT_FALSE(blank.titleLocked);
    blank.apply(U{U::SessionInfo{"two\nlines"}}, "T");
    EXPECT_EQ(blank.record.title, "two lines");
    blank.apply(U{U::SessionInfo{"newer"}}, "T");
    EXPECT_EQ(blank.record.title, "newer");  // the agent's title wins even when locked
}

TEST(AcpSessionStateTest, TurnEndsByStopReasonAndFailure) {
    struct Case {
        std::optional<AcpStopReason> reason;
        std::optional<std::string> failure;
        std::string text;
        TaskStatus status;
        std::string lastMessage;
    };
    const Case cases[] = {
        {AcpStopReason::endTurn, {}, "", TaskStatus::completed, "earlier"},
        {std::nullopt, {}, "", TaskStatus::completed, "earlier"},
        {AcpStopReason::maxTokens, {}, "", TaskStatus::failed, "回复达到了 token 上限"},
        {AcpStopReason::maxTurnRequests, {}, "", TaskStatus::failed, "这一轮的模型请求次数超过了上限"},
        {AcpStopReason::refusal, {}, "", TaskStatus::failed, "agent 拒绝继续这次请求"},
        {AcpStopReason::refusal, {}, " said no ", TaskStatus::failed, "said no"},
        {AcpStopReason::cancelled, {}, "", TaskStatus::interrupted, "earlier"},
        {std::nullopt, std::string("boom"), "", TaskStatus::failed, "boom"},
        {std::nullopt, std::string("boom"), "\n partial \n", TaskStatus::failed, "partial"},
        {AcpStopReason::endTurn, {}, std::string(600, 'x'), TaskStatus::completed, std::string(500, 'x')},
    };
    for (const auto& c : cases) {
        AcpSessionState state(record());
        state.beginTurn("go", {}, "T1");
        state.setPending(permission("c"), "T2");
        state.apply(U{U::AgentMessage{c.text, {}}}, "T2");
        state.finishTurn(c.reason, c.failure, "T3");
        EXPECT_EQ(state.record.status, c.status) << c.text;
        EXPECT_EQ(state.record.lastMessage, c.lastMessage) << c.text;
        EXPECT_EQ(state.record.updatedAt, "T3");
        EXPECT_FALSE(state.running);
        EXPECT_FALSE(state.pending);
        EXPECT_FALSE(state.record.pendingRequest);
        EXPECT_EQ(state.turnText, "");
    }
}

TEST(AcpSessionStateTest, PendingRequestsRememberTheStatusBeforeTheFirst) {
    AcpSessionState state(record());
    state.record.status = TaskStatus::completed;
    state.apply(U{U::ToolCall{AcpToolCall{"c", "Edit\nmain.cpp", "edit", std::nullopt, std::nullopt, "diff text"}}}, "T0");
    state.setPending(permission("c"), "T1");
    EXPECT_EQ(state.record.status, TaskStatus::waitingApproval);
    ASSERT_TRUE(state.record.pendingRequest);
    const PendingRequest& shown = *state.record.pendingRequest;
    EXPECT_EQ(shown.id, "c");
    EXPECT_EQ(shown.kind, PendingRequest::Kind::fileChange);  // the kind comes from the known tool call
    EXPECT_EQ(shown.summary, "Edit main.cpp");
    EXPECT_EQ(shown.detail, "diff text");
    ASSERT_TRUE(shown.questions);
    EXPECT_EQ(shown.questions->front().options.front().label, "Allow");
    EXPECT_EQ(state.tools.at("c").title, "Edit\nmain.cpp");

    state.setPending(permission("d", "Run"), "T2");
    EXPECT_EQ(state.record.pendingRequest->summary, "Run");
    EXPECT_EQ(state.record.pendingRequest->kind, PendingRequest::Kind::permission);
    state.clearPending("T3");
    EXPECT_EQ(state.record.status, TaskStatus::completed);
    EXPECT_EQ(state.record.updatedAt, "T3");
    state.clearPending("T4");  // nothing pending: nothing changes
    EXPECT_EQ(state.record.updatedAt, "T3");

    state.beginTurn("go", {}, "T5");
    state.setPending(permission("e"), "T6");
    state.clearPending("T7");
    EXPECT_EQ(state.record.status, TaskStatus::running);
    AcpPermissionRequest untitled = permission("f");
    untitled.options.clear();
    state.setPending(untitled, "T8");
    EXPECT_EQ(state.record.pendingRequest->summary, "工具调用");
    EXPECT_FALSE(state.record.pendingRequest->questions);
}

TEST(AcpSessionStateTest, TheTranscriptKeepsTheNewest500Items) {
    AcpTranscript transcript;
    for (int i = 0; i < 501; ++i) transcript.upsertTool(AcpToolCall{"t" + std::to_string(i), {}, {}, {}, {}, {}}, "T");
    ASSERT_EQ(transcript.items.size(), 500u);
    EXPECT_EQ(transcript.items.front().id, "tool-t1");
    EXPECT_EQ(transcript.items.front().text, "tool");
    transcript.upsertTool(AcpToolCall{"t1", {}, "execute", {}, {}, {}}, "later");
    EXPECT_EQ(transcript.items.front().text, "execute");
    EXPECT_EQ(transcript.items.front().createdAt, "T");
    transcript.append(Message::Role::agent, "", {}, "T");
    EXPECT_EQ(transcript.items.size(), 500u);
    transcript.upsertTool(AcpToolCall{"long", std::string(250, 'y'), {}, {}, {}, {}}, "T");
    EXPECT_EQ(transcript.entries().back().message.text, std::string(200, 'y') + "…");
}

TEST(AcpSessionStateTest, TaskIdsOfBothIdentities) {
    auto acp = AcpTaskIdentity::acp("gemini");
    EXPECT_EQ(acp.taskId("s:1"), "acp:gemini:s:1");
    EXPECT_EQ(acp.sessionIdOfTask("acp:gemini:s:1"), "s:1");
    EXPECT_EQ(acp.sessionIdOfTask("acp:other:s"), std::nullopt);
    EXPECT_EQ(acp.sessionIdOfTask("acp:gemini:"), std::nullopt);
    auto dsh = AcpTaskIdentity::builtin(TaskSource::dsh);
    EXPECT_EQ(dsh.taskId("x"), "dsh:x");
    EXPECT_EQ(dsh.sessionIdOfTask("dsh:x"), "x");
    EXPECT_EQ(dsh.sessionIdOfTask("dsh:"), std::nullopt);
    EXPECT_EQ(dsh.sessionIdOfTask("acp:dsh:x"), std::nullopt);
}
