#include "WendroConnectors/Pi/PiProcess.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using Result = PiJSONStreamReader::Result;

TEST(PiArguments, ThePromptIsNoArgument) {
    using V = std::vector<std::string>;
    EXPECT_EQ(piArguments(std::nullopt, std::nullopt), (V{"--mode", "json"}));
    EXPECT_EQ(piArguments("/s/x_1.jsonl", std::nullopt), (V{"--mode", "json", "--session", "/s/x_1.jsonl"}));
    AgentToolsInjection injection{{"/bin/wendro", "http://127.0.0.1:1"}, "token"};
    const V withTools = piArguments(std::nullopt, injection);
    ASSERT_EQ(withTools.size(), 4u);
    EXPECT_EQ(withTools[2], "--append-system-prompt");
    EXPECT_EQ(withTools[3], injection.cliInstructions());
    EXPECT_EQ(withTools[3].find("token"), std::string::npos) << "the token travels in the environment only";
}

struct ReaderRun {
    PiJSONStreamReader reader;
    std::vector<std::string> ids;
    std::vector<Result> results;
    ReaderRun() {
        reader.setCallbacks([this](const std::string& id) { ids.push_back(id); },
                            [this](const Result& result) { results.push_back(result); });
    }
};

std::string assistant(const std::string& text, const std::string& stop, const std::string& extra = "") {
    return R"({"type":"message_end","message":{"role":"assistant","content":")" + text + R"(","stopReason":")" + stop + "\"" +
           extra + "}}\n";
}

TEST(PiJSONStreamReader, EventsInAnyChunkingGiveOneSessionAndOneResult) {
    ReaderRun run;
    const std::string events = R"({"type":"session","id":"s1"})"
                               "\n"
                               R"({"type":"session","id":"s2"})"
                               "\n" +
                               assistant("first", "stop") + assistant("  ", "stop") +
                               R"({"type":"message_end","message":{"role":"user","content":"later"}})"
                               "\n" +
                               "[1]\nnot json\n"
                               R"({"type":7})"
                               "\n";
    // One event split over three chunks, two in one.
    run.reader.feed(events.substr(0, 10));
    run.reader.feed(events.substr(10, 7));
    run.reader.feed(events.substr(17));
    run.reader.feed(R"({"type":"agent_settled"})"
                    "\n");
    run.reader.finish(1);
    EXPECT_EQ(run.ids, (std::vector<std::string>{"s1"}));
    ASSERT_EQ(run.results.size(), 1u) << "agent_settled then the exit: one result";
    EXPECT_EQ(run.results[0], (Result{"s1", "first", false, false, std::nullopt}));
}

TEST(PiJSONStreamReader, TheExitStatusAndTheStopReasonDecideFailure) {
    struct Case {
        std::string lines;
        std::optional<std::int32_t> exit;
        bool failed, aborted;
    };
    const std::vector<Case> cases = {
        {assistant("x", "error"), 0, true, false},
        {assistant("x", "stop"), 1, true, false},
        {assistant("x", "stop"), 0, false, false},
        {assistant("x", "aborted"), 130, true, true},
        {assistant("x", "error") + assistant("y", "stop"), 0, false, false},
    };
    for (const Case& c : cases) {
        ReaderRun run;
        run.reader.feed(c.lines);
        run.reader.finish(c.exit);
        ASSERT_EQ(run.results.size(), 1u);
        EXPECT_EQ(run.results[0].failed, c.failed) << c.lines;
        EXPECT_EQ(run.results[0].aborted, c.aborted) << c.lines;
    }
    ReaderRun unterminated;
    unterminated.reader.feed(R"({"type":"session","id":"late"})");
    unterminated.reader.finish(0);
    EXPECT_EQ(unterminated.ids, (std::vector<std::string>{"late"})) << "a last line without LF still counts";

    ReaderRun error;
    error.reader.feed(assistant("", "error", R"(,"errorMessage":"quota")"));
    error.reader.finish(0);
    EXPECT_EQ(error.results[0].errorMessage, "quota");

    ReaderRun huge;
    huge.reader.feed(std::string(PiJSONStreamReader::maxLineBytes + 1, 'x'));
    huge.reader.feed(R"({"type":"session","id":"after"})"
                     "\n");
    EXPECT_EQ(huge.ids, (std::vector<std::string>{"after"})) << "the overlong line is dropped, the next one read";
}

}  // namespace
}  // namespace wendro
