#include "WendroConnectors/Dsh/DshPendingRequests.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using namespace DshPendingRequests;

DshWaterfall approval(std::optional<std::string> tool, std::optional<std::string> callId, std::optional<std::string> reason) {
    return DshWaterfall{"e1", "s1", DshWaterfall::Approval{std::move(tool), std::move(callId), std::move(reason)}};
}

DshLiveState withTool(const std::string& callId, const std::string& name, const std::string& arguments) {
    DshLiveState live;
    live.tools[callId] = DshToolCall{name, arguments};
    live.toolOrder.push_back(callId);
    return live;
}

DshQuestion question(std::string id, std::string text, std::vector<std::string> options = {}, bool multi = false) {
    return DshQuestion{std::move(id), std::move(text), std::nullopt, std::nullopt, std::move(options), multi};
}

TEST(DshPendingRequests, ApprovalsOfShellCommandsAndOtherTools) {
    const DshLiveState bash = withTool("c1", "Bash", R"({"command":"make\n  test"})");
    auto pending = pendingRequest(approval(std::nullopt, "c1", "runs the tests"), &bash);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->first, TaskStatus::waitingApproval);
    EXPECT_EQ(pending->second.id, "e1");
    EXPECT_EQ(pending->second.kind, PendingRequest::Kind::command);
    EXPECT_EQ(pending->second.summary, "执行命令：make   test");
    EXPECT_EQ(pending->second.detail, "runs the tests");

    const DshLiveState read = withTool("c1", "Read", R"({"file_path":"/a"})");
    pending = pendingRequest(approval(std::nullopt, "c1", "line one\nline two"), &read);
    EXPECT_EQ(pending->second.kind, PendingRequest::Kind::permission);
    EXPECT_EQ(pending->second.summary, "line one line two");
    EXPECT_EQ(pending->second.detail, R"({"file_path":"/a"})");
    EXPECT_EQ(pendingRequest(approval(std::nullopt, "c1", std::nullopt), &read)->second.summary, "Read 请求授权");

    pending = pendingRequest(approval(std::nullopt, "unknown", std::nullopt), &read);
    EXPECT_EQ(pending->second.summary, "工具 请求授权");
    EXPECT_FALSE(pending->second.detail);

    for (const std::string shell : {"BashTool", "pwsh.exe", "Shell", "terminal"}) EXPECT_TRUE(isShellTool(shell)) << shell;
    for (const std::string other : {"PowerShell", "shell-exec", "Read"}) EXPECT_FALSE(isShellTool(other)) << other;
    EXPECT_FALSE(isShellTool(std::nullopt));
    EXPECT_FALSE(shellCommand(R"({"command":"   "})"));
    EXPECT_FALSE(shellCommand("not json"));
    EXPECT_EQ(shellCommand(R"({"command":" ls "})"), " ls ");
    EXPECT_FALSE(pendingRequest(DshWaterfall{"e1", "s1", DshWaterfall::Other{"plan/request"}}, nullptr));
}

TEST(DshPendingRequests, QuestionsAsThePhoneShowsThem) {
    std::vector<DshQuestion> many;
    for (int i = 0; i < 10; ++i) many.push_back(question("q" + std::to_string(i), "question " + std::to_string(i)));
    many[1].question = "  ";
    auto pending = pendingRequest(DshWaterfall{"e2", "s1", DshWaterfall::Questions{many}}, nullptr);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->first, TaskStatus::waitingInput);
    EXPECT_EQ(pending->second.kind, PendingRequest::Kind::input);
    EXPECT_EQ(pending->second.questions->size(), 7u) << "the first eight, less the blank one";
    EXPECT_EQ(pending->second.summary, "question 0");

    EXPECT_FALSE(pendingRequest(DshWaterfall{"e2", "s1", DshWaterfall::Questions{{question("q", " ")}}}, nullptr));

    const auto multi = pendingQuestion(question("q", "Which?", {"A", "B"}, true));
    EXPECT_EQ(questionText(*multi), "Which?（可多选）\n1. A\n2. B");
    EXPECT_EQ(multi->multiSelect, true);
    EXPECT_FALSE(pendingQuestion(question("q", "Which?", {"A"}))->multiSelect) << "left out rather than false";
    DshQuestion detailed = question("q", " Pick ", {}, false);
    detailed.detail = " more ";
    detailed.header = "  ";
    EXPECT_EQ(pendingQuestion(detailed)->question, "Pick\nmore");
    EXPECT_FALSE(pendingQuestion(detailed)->header);
}

TEST(DshPendingRequests, AnswersFromThePhonesPicks) {
    const DshQuestion single = question("q1", "one?", {"A", "B"});
    const DshQuestion multi = question("q2", "many?", {"A", "B"}, true);
    EXPECT_EQ(answer(single, {{"q1", {"  A  ", "free"}}}), (DshQuestionAnswer{"q1", {}, "free"}));
    EXPECT_EQ(answer(single, {{"q1", {"A", "B"}}}), (DshQuestionAnswer{"q1", {"A"}, std::nullopt}));
    EXPECT_EQ(answer(multi, {{"q2", {"B", "x", "y"}}}), (DshQuestionAnswer{"q2", {"B"}, "x, y"}));
    EXPECT_EQ(answer(single, {{"other", {"A"}}}), (DshQuestionAnswer{"q1", {}, std::nullopt}));
    EXPECT_EQ(answers({single, multi}, {{"q2", {"A"}}}).size(), 2u);
    EXPECT_EQ(declining({single}), (std::vector<DshQuestionAnswer>{{"q1", {}, std::nullopt}}));
    EXPECT_EQ(answering({single, multi}, "go"), (std::vector<DshQuestionAnswer>{{"q1", {}, "go"}, {"q2", {}, "go"}}));
}

}  // namespace
}  // namespace wendro
