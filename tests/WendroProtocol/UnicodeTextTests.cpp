#include "WendroProtocol/UnicodeText.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

TEST(UnicodeText, CanonicalEquivalence) {
    EXPECT_TRUE(UnicodeText::equals("caf\xc3\xa9", "cafe\xcc\x81"));  // é precomposed vs e + combining acute
    EXPECT_FALSE(UnicodeText::equals("cafe", "caf\xc3\xa9"));
    EXPECT_TRUE(UnicodeText::equals("", ""));
    EXPECT_FALSE(UnicodeText::equals("abc", "abd"));
    EXPECT_EQ(UnicodeText::normalized("cafe\xcc\x81"), "caf\xc3\xa9");
    EXPECT_EQ(UnicodeText::compare("cafe\xcc\x81", "caf\xc3\xa9"), std::strong_ordering::equal);
    EXPECT_EQ(UnicodeText::compare("acp", "acp:x"), std::strong_ordering::less);
    EXPECT_EQ(UnicodeText::compare("Z", "_"), std::strong_ordering::less);
    EXPECT_EQ(UnicodeText::compare("\xc3\xa9", "z"), std::strong_ordering::greater);  // by scalar value
}

TEST(UnicodeText, LowerCaseIsUnicodes) {
    EXPECT_EQ(UnicodeText::lowercased("ReadMe.TXT"), "readme.txt");
    EXPECT_EQ(UnicodeText::lowercased("ÄRGER Ω İ"), "ärger ω i̇");
    EXPECT_EQ(UnicodeText::lowercased("中文"), "中文");
}

TEST(UnicodeText, CountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\r\nb", 3},
        {"\n\r", 2},
        {"e\xcc\x81", 1},                                     // e + combining acute
        {"\xe9\xa1\xb9\xe7\x9b\xae\xe4\xb8\x80", 3},          // 项目一
        {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", 1},  // man ZWJ woman
        {"\xf0\x9f\x87\xa8\xf0\x9f\x87\xb3", 1},              // flag: regional indicators C N
    };
    for (const auto& c : cases) EXPECT_EQ(UnicodeText::characterCount(c.text), c.count) << c.text;
}

TEST(UnicodeText, PrefixKeepsWholeCharacters) {
    EXPECT_EQ(UnicodeText::characterPrefix("abcdef", 3), "abc");
    EXPECT_EQ(UnicodeText::characterPrefix("ab", 5), "ab");
    EXPECT_EQ(UnicodeText::characterPrefix("本机未检测到", 18), "本机未检测到");
    EXPECT_EQ(UnicodeText::characterPrefix("本机未检测到", 17), "本机未检测到");
    EXPECT_EQ(UnicodeText::characterPrefix("本机未检测到", 2), "本机");
    EXPECT_EQ(UnicodeText::characterPrefix("ae\xcc\x81x", 2), "ae\xcc\x81");
    EXPECT_EQ(UnicodeText::characterPrefix("abc", 0), "");
}

TEST(UnicodeText, TrimsWhitespaceAndNewlines) {
    EXPECT_EQ(UnicodeText::trimmed("  my-app  "), "my-app");
    EXPECT_EQ(UnicodeText::trimmed("\t\n\v\f\r\xc2\x85x\xe3\x80\x80\xe2\x80\xa8\xe2\x80\xa9\xc2\xa0"), "x");
    EXPECT_EQ(UnicodeText::trimmed("   "), "");
    EXPECT_EQ(UnicodeText::trimmed("a b"), "a b");
    EXPECT_EQ(UnicodeText::trimmed("\xe2\x80\x8d"
                                   "a"),
              "\xe2\x80\x8d"
              "a");  // ZWJ is no white space
}

TEST(UnicodeText, PrintableTextKeepsNoTerminalControls) {
    EXPECT_EQ(UnicodeText::printable("配对 ok\u00e9"), "配对 ok\u00e9");
    EXPECT_EQ(UnicodeText::printable("a\x1b]0;owned\x07"
                                     "b"),
              "a\uFFFD]0;owned\uFFFDb");
    EXPECT_EQ(UnicodeText::printable("x\r\ny\t\x7f"), "x\uFFFD\uFFFDy\uFFFD\uFFFD");
    EXPECT_EQ(UnicodeText::printable("c1\xc2\x9b"
                                     "31m"),
              "c1\uFFFD31m");  // CSI as a C1 character
    EXPECT_EQ(UnicodeText::printable("raw\x9b"
                                     "31m"),
              "raw\uFFFD31m");  // and as a lone byte
    EXPECT_EQ(UnicodeText::printable("\xc2\xa0nbsp"), "\xc2\xa0nbsp");
}

TEST(UnicodeText, TrimmingVariantsKeepWhatTheirFormatsKeep) {
    // Spaces: tab and every space separator, but no line break.
    EXPECT_EQ(UnicodeText::trimmedOfSpaces("\t \xc2\xa0"
                                           "3.9\xe3\x80\x80\xe2\x80\xaf"),
              "3.9");
    EXPECT_EQ(UnicodeText::trimmedOfSpaces("3.9\n"), "3.9\n");
    EXPECT_EQ(UnicodeText::trimmedOfSpaces("\xe2\x80\xa8"
                                           "3.9"),
              "\xe2\x80\xa8"
              "3.9");
    EXPECT_EQ(UnicodeText::trimmedOfSpaces(" \t "), "");
    // Spaces and tabs: ASCII only; a non-ASCII space or a carriage return is part of the value.
    EXPECT_EQ(UnicodeText::trimmedOfSpacesAndTabs(" \t/repo/.git \t"), "/repo/.git");
    EXPECT_EQ(UnicodeText::trimmedOfSpacesAndTabs(" /repo\xc2\xa0"), "/repo\xc2\xa0");
    EXPECT_EQ(UnicodeText::trimmedOfSpacesAndTabs("image/png\r"), "image/png\r");
    EXPECT_EQ(UnicodeText::trimmedOfSpacesAndTabs("\t\t"), "");
    // Ill-formed UTF-8 at an end stops trimming instead of being read as blank.
    EXPECT_EQ(UnicodeText::trimmedOfSpaces(" \xff "), "\xff");
    EXPECT_EQ(UnicodeText::trimmed("\xe3\x80 x"), "\xe3\x80 x");
}

}  // namespace
}  // namespace wendro

namespace wendro {
namespace {

TEST(UnicodeText, TerminalColumns) {
    EXPECT_EQ(UnicodeText::terminalColumns("wendro pair"), 11u);
    EXPECT_EQ(UnicodeText::terminalColumns("扫码配对："), 10u);  // the full-width colon too
    EXPECT_EQ(UnicodeText::terminalColumns("e\xcc\x81"), 1u);    // a combining mark takes no column
    EXPECT_EQ(UnicodeText::terminalColumns("…▀█"), 3u);          // ambiguous width: one column
    EXPECT_EQ(UnicodeText::terminalColumns(""), 0u);
}

TEST(UnicodeText, WrapsBetweenWordsAndAnywhereInCJK) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(UnicodeText::wrapToColumns("用手机上的 Wendro app 扫码配对：", 14),
              (Lines{"用手机上的", "Wendro app 扫", "码配对："}));
    EXPECT_EQ(UnicodeText::wrapToColumns("run wendro pair later", 10), (Lines{"run wendro", "pair later"}));
    EXPECT_EQ(UnicodeText::wrapToColumns("abcdefghijkl", 5), (Lines{"abcde", "fghij", "kl"}));
    EXPECT_EQ(UnicodeText::wrapToColumns("中文中文", 3), (Lines{"中", "文", "中", "文"}));
    EXPECT_EQ(UnicodeText::wrapToColumns("", 5), (Lines{""}));
    for (const auto& line : UnicodeText::wrapToColumns("内容端到端加密，密钥只在这个二维码和链接里，不经过服务器。", 33)) {
        EXPECT_LE(UnicodeText::terminalColumns(line), 33u) << line;
    }
}

}  // namespace
}  // namespace wendro
