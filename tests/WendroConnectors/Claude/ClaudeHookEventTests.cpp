#include "WendroConnectors/Claude/ClaudeHookEvent.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

ClaudeHookEvent parse(const std::string& body) {
    auto event = parseClaudeHookEventBody(body);
    EXPECT_TRUE(event) << body;
    return event.value_or(ClaudeHookEvent{});
}

TEST(ClaudeHookEvent, FieldsComeFromTheFirstKeyWithAText) {
    auto event = parse(R"({"hook_event_name":"UserPromptSubmit","session_id":"","sessionId":"s2","cwd":"/p",
        "transcript_path":"/t.jsonl","prompt":"","user_prompt":"hi","tool_use_id":7,"toolUseId":"tu"})");
    EXPECT_EQ(event.kind, ClaudeHookEvent::Kind::userPromptSubmit);
    EXPECT_EQ(event.sessionID, "s2");
    EXPECT_EQ(event.cwd, "/p");
    EXPECT_EQ(event.transcriptPath, "/t.jsonl");
    EXPECT_EQ(event.prompt, "hi");
    EXPECT_EQ(event.toolUseID, "tu");
    EXPECT_FALSE(event.askedQuestions);
    EXPECT_EQ(parse(R"({"hookEventName":"Stop","session_id":5})").sessionID, "");
    EXPECT_EQ(parse(R"({"hookEventName":"Stop","workspace_dir":"/w"})").cwd, "/w");
}

TEST(ClaudeHookEvent, KindMustBeOneOfTheSevenExactly) {
    EXPECT_FALSE(parseClaudeHookEventBody(R"({"hook_event_name":"stop"})"));
    EXPECT_FALSE(parseClaudeHookEventBody(R"({"hook_event_name":"Other","hookEventName":"Stop"})"));
    EXPECT_FALSE(parseClaudeHookEventBody(R"({"session_id":"s"})"));
    EXPECT_FALSE(parseClaudeHookEventBody(R"([{"hook_event_name":"Stop"}])"));
    EXPECT_FALSE(parseClaudeHookEventBody("not json"));
    EXPECT_EQ(parse(R"({"hookEventName":"Stop"})").kind, ClaudeHookEvent::Kind::stop);
    for (auto kind : ClaudeHookEvent::allKinds)
        EXPECT_EQ(ClaudeHookEvent::kindFromRawValue(ClaudeHookEvent::rawValue(kind)), kind);
}

TEST(ClaudeHookEvent, ToolInputSummaries) {
    struct Case {
        std::string input;
        std::optional<std::string> summary;
    } cases[] = {
        {R"({"command":"ls\n-la","path":"/x"})", "ls\n-la"},
        {R"({"command":"","path":"/x"})", "/x"},
        {R"({"b":1,"a":"/y"})", R"({"a":"/y","b":1})"},
        {R"({})", "{}"},
        {R"("text")", "text"},
        {R"("")", std::nullopt},
        {R"([1])", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(3)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = JSONValue::parse(c.input);
        EXPECT_EQ(ClaudeHookEvent::summarizeToolInput(&value), c.summary) << c.input;
    }
    // A present tool_input wins even when it is null.
    auto event = parse(R"({"hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","tool_input":null,
        "toolInput":{"command":"x","questions":[{"question":"q"}]}})");
    EXPECT_FALSE(event.toolInput);
    EXPECT_FALSE(event.askedQuestions);
}

TEST(ClaudeAskedQuestions, ParsingKeepsTheUsableQuestionsAndOptions) {
    std::string options;
    for (int i = 0; i < 17; ++i) options += std::string(i ? "," : "") + R"({"label":"o)" + std::to_string(i) + R"("})";
    std::string questions = R"({"question":"   "},{"question":"Real?","header":"  ","multiSelect":false,
        "options":[{"label":"  ","description":"  "},{"label":"b","description":"why"},{"description":"x"}]})";
    questions += R"(,{"question":"Many","multiSelect":true,"options":[)" + options + "]}";
    for (int i = 0; i < 8; ++i) questions += R"(,{"question":"q)" + std::to_string(i) + R"("})";
    auto input = JSONValue::parse(R"({"questions":[)" + questions + "]}");
    auto asked = ClaudeAskedQuestions::parse(std::string("AskUserQuestion"), &input);
    ASSERT_TRUE(asked);
    // The first entry is only spaces; only the first eight entries are looked at.
    ASSERT_EQ(asked->questions.size(), 7u);
    EXPECT_EQ(asked->questions[0].id, "0");
    EXPECT_EQ(asked->questions[0].question, "Real?");
    EXPECT_FALSE(asked->questions[0].header);
    EXPECT_FALSE(asked->questions[0].multiSelect);
    ASSERT_EQ(asked->questions[0].options.size(), 2u);
    EXPECT_EQ(asked->questions[0].options[0].label, "  ");
    EXPECT_FALSE(asked->questions[0].options[0].description);
    EXPECT_EQ(asked->questions[0].options[1].description, "why");
    EXPECT_EQ(asked->questions[1].options.size(), 16u);
    EXPECT_EQ(asked->questions[1].multiSelect, true);
    EXPECT_EQ(asked->texts.size(), 7u);
    EXPECT_EQ(asked->rawInput, input.serialized());

    EXPECT_FALSE(ClaudeAskedQuestions::parse(std::string("Bash"), &input));
    auto none = JSONValue::parse(R"({"questions":[{"question":""}]})");
    EXPECT_FALSE(ClaudeAskedQuestions::parse(std::string("AskUserQuestion"), &none));
    auto notObjects = JSONValue::parse(R"({"questions":["q"]})");
    EXPECT_FALSE(ClaudeAskedQuestions::parse(std::string("AskUserQuestion"), &notObjects));
}

TEST(ClaudeAskedQuestions, LongQuestionsAreCutForThePhoneButAnsweredWhole) {
    const std::string longText(2100, 'x');
    auto input = JSONValue::parse(R"({"questions":[{"question":")" + longText + R"("}]})");
    auto asked = ClaudeAskedQuestions::parse(std::string("AskUserQuestion"), &input);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->questions[0].question.size(), 2000u);
    EXPECT_EQ(asked->texts[0], longText);
    EXPECT_EQ(asked->summary().size(), 120u);
}

TEST(ClaudeAskedQuestions, TextsForThePhone) {
    auto input = JSONValue::parse(R"({"questions":[
        {"question":"Which one?","header":"Pick\nnow","multiSelect":true,
         "options":[{"label":"A","description":"first"},{"label":"B"}]},
        {"question":"Sure?"}]})");
    auto asked = *ClaudeAskedQuestions::parse(std::string("AskUserQuestion"), &input);
    EXPECT_EQ(asked.summary(), "Pick");
    EXPECT_EQ(asked.questionText(), "Which one?（可多选）\n1. A — first\n2. B\n\nSure?");
    auto plain = JSONValue::parse(R"({"questions":[{"question":"\n\nLine one\nLine two"}]})");
    EXPECT_EQ(ClaudeAskedQuestions::parse(std::string("AskUserQuestion"), &plain)->summary(), "Line one");
}

TEST(ClaudeAskedQuestions, AnswersFromThePhoneAndTheUpdatedInput) {
    auto input = JSONValue::parse(R"({"questions":[{"question":"Q1"},{"question":"Q2"}],"answers":{"old":"x"},"k":1})");
    auto asked = *ClaudeAskedQuestions::parse(std::string("AskUserQuestion"), &input);
    auto answers = asked.answersFromPhone({{"0", {" a ", "", " b"}}, {"5", {"z"}}, {"x", {"y"}}, {"1", {" "}}});
    EXPECT_EQ(answers, (std::map<std::string, std::string>{{"Q1", "a, b"}}));
    EXPECT_EQ(asked.answersFromPhone({{"+1", {"v"}}}), (std::map<std::string, std::string>{{"Q2", "v"}}));
    EXPECT_EQ(asked.inputWithAnswers(answers),
              R"({"answers":{"Q1":"a, b"},"k":1,"questions":[{"question":"Q1"},{"question":"Q2"}]})");
    EXPECT_EQ(asked.sameAnswerForAll("go"), (std::map<std::string, std::string>{{"Q1", "go"}, {"Q2", "go"}}));
}

TEST(ClaudeHookOutput, PermissionDecisions) {
    EXPECT_EQ(ClaudeHookOutput::permissionDecision(ClaudePermissionDecision::allow()),
              R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})");
    EXPECT_EQ(
        ClaudeHookOutput::permissionDecision(ClaudePermissionDecision::deny("用户在手机上拒绝了")),
        R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"用户在手机上拒绝了"},"hookEventName":"PermissionRequest"}})");
    EXPECT_EQ(
        ClaudeHookOutput::permissionDecision(ClaudePermissionDecision::allow(R"({"a":"/b"})")),
        R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{"a":"/b"}},"hookEventName":"PermissionRequest"}})");
    EXPECT_EQ(
        ClaudeHookOutput::permissionDecision(ClaudePermissionDecision::allow("[1]")),
        R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{}},"hookEventName":"PermissionRequest"}})");
}

}  // namespace
}  // namespace wendro
