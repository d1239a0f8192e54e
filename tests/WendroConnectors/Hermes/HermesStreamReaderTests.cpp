#include "WendroConnectors/Hermes/HermesStreamReader.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using Result = HermesStreamReader::Result;

TEST(HermesStreamReader, TheSessionIdComesFromInitOrResultOnce) {
    HermesStreamReader reader;
    EXPECT_FALSE(reader.feed(R"({"type":"system","subtype":"status","session_id":"no"})"
                             "\n"));
    EXPECT_FALSE(reader.feed(R"({"type":"system","subtype":"init","session_id":" )"));
    // The line completes in the next chunk, with a second line behind it.
    EXPECT_EQ(reader.feed(R"(abc\n "})"
                          "\n"
                          R"({"type":"text","text":"x"})"
                          "\n"),
              "abc");
    EXPECT_FALSE(reader.feed(R"({"type":"result","session_id":"other","text":"done"})"
                             "\n"));
    const Result result = reader.finish(0);
    EXPECT_EQ(result, (Result{"abc", "done", false, std::nullopt}));
    EXPECT_FALSE(reader.feed(R"({"type":"system","session_id":"late"})"
                             "\n"))
        << "nothing after the finish";

    HermesStreamReader bare;
    EXPECT_EQ(bare.feed(R"({"type":"system","session_id":"s"})"
                        "\n\n   \n[1]\n"),
              "s")
        << "no subtype is init";
}

TEST(HermesStreamReader, TheAnswerIsTheResultTextOrWhatWasStreamedAfterTheLastTool) {
    HermesStreamReader streamed;
    streamed.feed(R"({"type":"text","text":"Hel"})"
                  "\n"
                  R"({"type":"text","text":"lo"})"
                  "\n"
                  R"({"type":"tool_use"})"
                  "\n"
                  R"({"type":"text","text":" Done\n"})"
                  "\n"
                  R"({"type":"result","text":"  "})"
                  "\n");
    EXPECT_EQ(streamed.finish(0).lastText, "Done");

    HermesStreamReader unterminated;
    unterminated.feed(R"({"type":"result","text":"last","session_id":"s"})");
    EXPECT_EQ(unterminated.finish(0), (Result{"s", "last", false, std::nullopt})) << "a last line without LF counts";

    HermesStreamReader huge;
    huge.feed(std::string(HermesStreamReader::maxBufferBytes + 1024, 'x'));
    huge.feed(
        "\n"
        R"({"type":"result","text":"after"})"
        "\n");
    EXPECT_EQ(huge.finish(0).lastText, "after");
}

TEST(HermesStreamReader, FailureAndItsText) {
    struct Case {
        std::string line;
        std::int32_t exit;
        bool failed;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {R"({"type":"result","exit_code":"2"})", 0, true, std::nullopt},
        {R"({"type":"result","exit_code":"x"})", 0, false, std::nullopt},
        {R"({"type":"result","exit_code":"+3"})", 0, true, std::nullopt},
        {R"({"type":"result","exit_code":" 3"})", 0, false, std::nullopt},
        {R"({"type":"result","exit_code":2.7})", 0, true, std::nullopt},
        {R"({"type":"result","exit_code":0})", 0, false, std::nullopt},
        {R"({"type":"result","error":{}})", 0, true, "hermes 报错"},
        {R"({"type":"result","error":{"message":" quota "}})", 0, true, "quota"},
        {R"({"type":"result","error":""})", 0, false, std::nullopt},
        {R"({"type":"result","error":" boom "})", 0, true, "boom"},
        {R"({"type":"result"})", 3, true, "hermes 退出码 3"},
        {R"({"type":"text","text":"no result"})", 0, true, "hermes 没有正常结束（退出码 0）"},
    };
    for (const Case& c : cases) {
        HermesStreamReader reader;
        reader.feed(c.line + "\n");
        const Result result = reader.finish(c.exit);
        EXPECT_EQ(result.failed, c.failed) << c.line;
        EXPECT_EQ(result.errorMessage, c.error) << c.line;
    }
    // A signal is no exit code.
    HermesStreamReader killed;
    killed.feed(std::string(R"({"type":"text","text":"no result"})") + "\n");
    EXPECT_EQ(killed.finish(ProcessExit{false, 15}).errorMessage, "hermes 没有正常结束（被信号 15 终止）");
}

}  // namespace
}  // namespace wendro
