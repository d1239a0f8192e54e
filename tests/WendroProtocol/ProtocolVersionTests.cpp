#include "WendroProtocol/ProtocolVersion.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using PI = ProtocolIncompatibility;

TEST(ProtocolVersion, Classify) {
    struct Case {
        int status;
        std::optional<std::string_view> version;
        std::string_view minimum;
        std::optional<PI> verdict;
    };
    const Case cases[] = {
        {412, "9.9", "3.0", PI::appOutdated},
        {412, std::nullopt, "3.0", PI::appOutdated},
        {200, std::nullopt, "3.0", PI::relayOutdated},
        {101, "   ", "3.0", PI::relayOutdated},
        {200, "", "3.0", PI::relayOutdated},
        {200, "3.0", "3.0", std::nullopt},
        {204, "  3.0.0  ", "3.0", std::nullopt},
        {299, "\u00a03.9\u3000", "3.0", std::nullopt},
        {304, "2.9.9", "3.0", PI::relayOutdated},
        {101, "3.5", "3.6", PI::relayOutdated},
        {101, "3.10", "3.6", std::nullopt},
        {500, "1.0", "3.0", std::nullopt},
        {404, std::nullopt, "3.0", std::nullopt},
        {302, "1.0", "3.0", std::nullopt},
        {0, std::nullopt, "3.0", std::nullopt},
        {100, "1.0", "3.0", std::nullopt},
        {300, "1.0", "3.0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProtocolVersion::classify(c.status, c.version, c.minimum), c.verdict)
            << c.status << " " << c.version.value_or("<none>");
}

TEST(ProtocolVersion, Order) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"3.9", "3.10", true},
        {"3.10", "3.9", false},
        {"3.0", "3", false},
        {"3", "3.0", false},
        {"3.0.0", "3", false},
        {"-1.0", "0.0", true},
        {"abc", "0.1", true},
        {"abc", "0", false},
        {"v3.9", "0.9", false},
        {"0.9", "v3.9", false},
        {"3..9", "3.9", false},
        {"3.9", "3..9", false},
        {"+3.1", "3.2", true},
        {" 3 . 2 ", "3.3", true},
        {"99999999999999999999.0", "0.1", true},
        {"3.9\n", "3.9", true},  // a line break is not trimmed: the piece reads as 0
        {"-9223372036854775808.0", "-9223372036854775807", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ProtocolVersion::isLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(ProtocolVersion, Syntax) {
    for (const char* v : {"3.9", "3.10.2", "0.0", "0003.0009", "12.3.4"}) EXPECT_TRUE(ProtocolVersion::isValid(v)) << v;
    for (const char* v :
         {"3", "3.9.1.0", "12.3.4.5", "3.", ".9", "3..9", "3.9a", "v3.9", "+3.9", "3.12345", " 3.9", "", "3.99999"})
        EXPECT_FALSE(ProtocolVersion::isValid(v)) << v;
}

TEST(ProtocolVersion, Headers) {
    auto headers = ProtocolVersion::headers();
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.at("X-Protocol-Version"), "3.9");
}

}  // namespace
}  // namespace wendro
