#include "WendroConnectorKit/Platform/ErrorOutputTail.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wendro {
namespace {

TEST(ErrorOutputTail, TheReasonIsTheLastLinesCleanedForThePhone) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> reason;
    };
    const std::string longLine(600, 'x');
    const Case cases[] = {
        {"nothing", "", std::nullopt},
        {"blank lines only", "\n  \r\n\t\n", std::nullopt},
        {"lines trimmed, blank ones dropped", "No API key found.\n\n  Use /login\n", "No API key found.\nUse /login"},
        {"colours and a title dropped", "\x1b[1;31mError:\x1b[0m bad\x1b]0;title\x07 key\n", "Error: bad key"},
        {"an 8-bit CSI and other controls dropped",
         "a\xC2\x9B"
         "2Kb\x01\x7F"
         "c\tend",
         "abc end"},
        {"a carriage return ends a line", "10%\r50%\rfailed: disk full\r\n", "10%\n50%\nfailed: disk full"},
        {"an escape cut at the end", "boom\x1b[3", "boom"},
        {"ill-formed UTF-8", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"only the last eight lines", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "3\n4\n5\n6\n7\n8\n9\n10"},
        {"earlier lines give way to a long last one", "first\n" + std::string(495, 'y') + "\n", std::string(495, 'y')},
        {"a last line alone is cut", "a\n" + longLine, std::string(500, 'x')},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorOutputTail::reasonOf(c.bytes), c.reason) << c.what;
}

// Only the end is kept, and never from the middle of a character.
TEST(ErrorOutputTail, KeepsTheEndOfALongOutput) {
    ErrorOutputTail tail;
    tail.append("\xE4\xB8\xAD");  // 中, of which the limit keeps the last two bytes
    tail.append(std::string(ErrorOutputTail::byteLimit - 2, '\n'));
    EXPECT_EQ(tail.reason(), std::nullopt);
    tail.append("Traceback\nRuntimeError: no model\n");
    EXPECT_EQ(tail.reason(), "Traceback\nRuntimeError: no model");
    tail.append(std::string(ErrorOutputTail::byteLimit - 2, 'b'));
    EXPECT_EQ(tail.reason(), std::string(ErrorOutputTail::characterLimit, 'b'));
}

}  // namespace
}  // namespace wendro
