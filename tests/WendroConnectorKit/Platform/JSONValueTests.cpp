#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

using wendro::JSONValue;
using Kind = JSONValue::Kind;

TEST(JSONValue, ReadingPicksTheCaseInRequestOrder) {
    struct Case {
        const char* text;
        Kind kind;
    };
    for (auto [text, kind] : std::initializer_list<Case>{{"true", Kind::boolean},
                                                         {"1", Kind::integer},
                                                         {"1.5", Kind::number},
                                                         {"\"1\"", Kind::string},
                                                         {"[]", Kind::array},
                                                         {"{}", Kind::object},
                                                         {"null", Kind::null},
                                                         {"9223372036854775807", Kind::integer},
                                                         {"-9223372036854775808", Kind::integer},
                                                         {"9223372036854775808", Kind::number},
                                                         {"-9223372036854775809", Kind::number}}) {
        EXPECT_EQ(JSONValue::parse(text).kind(), kind) << text;
    }
    EXPECT_EQ(*JSONValue::parse("9223372036854775807").intValue(), INT64_MAX);
    EXPECT_THROW(JSONValue::parse("{\"a\":"), wendro::JSONValueDecodingError);
    EXPECT_THROW(JSONValue::parse("1 2"), wendro::JSONValueDecodingError);
}

TEST(JSONValue, IntAndDoubleAccessors) {
    EXPECT_EQ(JSONValue(3.0).intValue(), 3);
    EXPECT_EQ(JSONValue(3.5).intValue(), std::nullopt);
    EXPECT_EQ(JSONValue(-9223372036854775808.0).intValue(), INT64_MIN);
    EXPECT_EQ(JSONValue(9223372036854775808.0).intValue(), std::nullopt);
    EXPECT_EQ(JSONValue(std::nan("")).intValue(), std::nullopt);
    EXPECT_EQ(JSONValue(std::numeric_limits<double>::infinity()).intValue(), std::nullopt);
    EXPECT_EQ(JSONValue("3").intValue(), std::nullopt);
    EXPECT_EQ(JSONValue(3).doubleValue(), 3.0);
    EXPECT_EQ(JSONValue("true").boolValue(), std::nullopt);
    EXPECT_TRUE(JSONValue().isNull());
    EXPECT_FALSE(JSONValue(false).isNull());
}

TEST(JSONValue, SubscriptsAndPaths) {
    auto v = JSONValue::parse(R"({"a":{"b":[10,{"c":true}]}})");
    EXPECT_EQ(*v.valueAtPath({"a", "b"})->at(0), JSONValue(10));
    EXPECT_EQ(v.valueAtPath({"a", "b"})->at(-1), nullptr);
    EXPECT_EQ(v.valueAtPath({"a", "b"})->at(2), nullptr);
    EXPECT_EQ(v.valueAtPath({"a", "b", "c"}), nullptr);  // through an array
    EXPECT_EQ(v["missing"], nullptr);
    JSONValue scalar(5);
    EXPECT_EQ(*scalar.valueAtPath({}), scalar);
    EXPECT_EQ(scalar["a"], nullptr);
}

TEST(JSONValue, LiteralsAndEquality) {
    auto o = JSONValue::object({{"k", 1}, {"k", 2}});
    EXPECT_EQ(*o["k"], JSONValue(2));
    EXPECT_NE(JSONValue(1), JSONValue(1.0));
    EXPECT_NE(JSONValue(1).hash(), JSONValue(1.0).hash());
    EXPECT_EQ(JSONValue(-0.0), JSONValue(0.0));
    EXPECT_EQ(JSONValue(-0.0).hash(), JSONValue(0.0).hash());
    EXPECT_NE(JSONValue(std::nan("")), JSONValue(std::nan("")));
    auto a = JSONValue::object({{"x", 1}, {"y", JSONValue::array({true, "s"})}});
    auto b = JSONValue::parse(R"({"y":[true,"s"],"x":1})");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    std::unordered_set<JSONValue> ids{JSONValue(7), JSONValue(7.0), JSONValue("7")};
    EXPECT_EQ(ids.size(), 3u);
}

TEST(JSONValue, WritingIsSortedCompactAndJavaScriptLike) {
    auto v = JSONValue::parse(R"({"z":1,"a/b":"x/y","é":[1.0,1e-7,100,1e21,0.5,-0.0,123456789012345680000],"B":null})");
    EXPECT_EQ(v.serialized(), R"({"B":null,"a/b":"x/y","z":1,"é":[1,1e-7,100,1e+21,0.5,0,123456789012345680000]})");
    EXPECT_EQ(JSONValue("tab\t\x01\"\\\n").serialized(), R"("tab\t\u0001\"\\\n")");
    EXPECT_EQ(JSONValue(std::string("a\xFFz")).serialized(), "\"a\xEF\xBF\xBDz\"");
    EXPECT_EQ(JSONValue(1.5e300).serialized(), "1.5e+300");
    EXPECT_EQ(JSONValue(0.000001).serialized(), "0.000001");
}

TEST(JSONValue, WritingNaNFailsAsAWhole) {
    auto v = JSONValue::object({{"ok", 1}, {"bad", JSONValue::array({std::nan("")})}});
    EXPECT_THROW(v.serialized(), wendro::JSONValueEncodingError);
}

TEST(JSONValue, DeepNestingIsRefusedNotCrashed) {
    std::string deep(100000, '[');
    EXPECT_THROW(JSONValue::parse(deep), wendro::JSONValueDecodingError);
    std::string ok = std::string(500, '[') + std::string(500, ']');
    EXPECT_NO_THROW(JSONValue::parse(ok));
}
