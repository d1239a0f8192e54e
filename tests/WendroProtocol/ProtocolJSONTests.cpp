#include "WendroProtocol/ProtocolJSON.hpp"

#include "WendroProtocol/InternetDateTime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wendro {
namespace {

using Kind = DecodingError::Kind;

enum class Shade { light, dark };
}  // namespace

template <>
struct EnumInfo<Shade> {
    static constexpr std::string_view typeName = "Shade";
    static constexpr std::array<std::string_view, 2> rawValues = {"light", "dark"};
};

namespace {

enum class CauseCase { tired, unknown };
}  // namespace
template <>
struct EnumInfo<CauseCase> {
    static constexpr std::string_view typeName = "Cause";
    static constexpr std::array<std::string_view, 1> rawValues = {"tired"};
    static constexpr CauseCase catchAll = CauseCase::unknown;
};

namespace {
using Cause = OpenEnum<CauseCase>;

struct Leaf {
    std::string name{};
    std::optional<double> weight{};
    bool operator==(const Leaf&) const = default;
    void toJSON(Encoder& e) const {
        e.field("name", name);
        e.field("weight", weight);
    }
    static Leaf fromJSON(const Decoder& d) {
        Leaf r;
        d.required("name", r.name);
        d.optional("weight", r.weight);
        return r;
    }
};

// Fields of every kind the coders know, declared out of key order on purpose.
struct Sample {
    std::string title{};
    std::int64_t count = 0;
    Shade shade = Shade::light;
    std::optional<std::uint64_t> big{};
    std::optional<bool> flag{};
    std::optional<Leaf> leaf{};
    std::optional<std::vector<Leaf>> leaves{};
    std::optional<std::map<std::string, std::vector<std::string>>> tags{};
    std::optional<Cause> cause{};

    bool operator==(const Sample&) const = default;
    void toJSON(Encoder& e) const {
        e.field("title", title);
        e.field("count", count);
        e.field("shade", shade);
        e.field("big", big);
        e.field("flag", flag);
        e.field("leaf", leaf);
        e.field("leaves", leaves);
        e.field("tags", tags);
        e.field("cause", cause);
    }
    static Sample fromJSON(const Decoder& d) {
        Sample r;
        d.required("title", r.title);
        d.required("count", r.count);
        d.required("shade", r.shade);
        d.optional("big", r.big);
        d.optional("flag", r.flag);
        d.optional("leaf", r.leaf);
        d.optional("leaves", r.leaves);
        d.optional("tags", r.tags);
        d.optional("cause", r.cause);
        if (r.count < 0) d.dataError("count", "count must be >= 0");
        return r;
    }
};

std::string write(const nlohmann::json& value) { return ProtocolJSON::encode(value); }

TEST(ProtocolJSONWriter, GoldenTexts) {
    struct Case {
        nlohmann::json value;
        std::string text;
    };
    const Case cases[] = {
        {nlohmann::json::parse(R"({"alpha":1,"a9":2,"_x":3,"a10":4,"Zed":5})"), R"({"Zed":5,"_x":3,"a10":4,"a9":2,"alpha":1})"},
        {nlohmann::json::parse(R"({"b":{"d":1,"c":[{"z":1,"y":2}]},"a":null})"),
         R"({"a":null,"b":{"c":[{"y":2,"z":1}],"d":1}})"},
        {nlohmann::json::parse(R"({"a\"b":1,"\n":2,"a":{"\u00e9":3}})"), R"({"\n":2,"a":{"é":3},"a\"b":1})"},
        {"src/app/main.c", R"("src/app/main.c")"},
        {"引号\"与\\反斜杠", "\"引号\\\"与\\\\反斜杠\""},
        {"\b\f\n\r\t\x01\x1f\x7f", R"("\b\f\n\r\t\u0001\u001f)"
                                   "\x7f\""},
        {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
        {3.0, "3"},
        {0.25, "0.25"},
        {-0.0, "0"},
        {-1.5, "-1.5"},
        {1e-7, "1e-7"},
        {1e-6, "0.000001"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {123456789012345680000.0, "123456789012345680000"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {nlohmann::json::array(), "[]"},
        {nlohmann::json::object(), "{}"},
        {true, "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(c.value), c.text) << c.value.dump();
}

TEST(ProtocolJSONWriter, InvalidUTF8BecomesReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a\xff"
         "b",
         "a" + r + "b"},
        {"\xc3", r},                          // truncated two-byte sequence
        {"\xe2\x82", r},                      // truncated three-byte sequence is one maximal subpart
        {"\xe0\x80\x80", r + r + r},          // overlong: E0 needs A0..BF next
        {"\xed\xa0\x80", r + r + r},          // UTF-16 surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xc0\xaf", r + r},
        {"\xf0\x9f\x98\x80\xe2\x82"
         "x",
         "\xf0\x9f\x98\x80" + r + "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(c.in), "\"" + c.out + "\"");
}

// The writer skips plain ASCII sixteen bytes at a time, then eight: whatever needs writing
// otherwise is found at every place in such a block, across two of them and in the bytes after.
TEST(ProtocolJSONWriter, FindsWhatNeedsEscapingAnywhereInALongText) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x1f", "\\u001f"},
        {"\n", "\\n"},
        {" ", " "},
        {"\x7f", "\x7f"},
        {"~", "~"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"继续", "继续"},
        {"\xff", "\xEF\xBF\xBD"},
        {"\xe2\x82", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        for (std::size_t before = 0; before <= 40; ++before) {
            const std::string head(before, 'a'), tail(40 - before, 'b');
            EXPECT_EQ(write(head + c.in + tail), "\"" + head + c.out + tail + "\"") << before << " " << c.out;
        }
    }
}

TEST(ProtocolJSONWriter, RefusesNonFiniteDoublesWithPath) {
    Sample sample{.title = "t", .leaves = std::vector<Leaf>{{"a", 1.0}, {"b", std::nan("")}}};
    try {
        ProtocolJSON::encode(sample);
        FAIL() << "encoded a NaN";
    } catch (const EncodingError& error) {
        EXPECT_EQ(error.path(), jsonPath("leaves", 1, "weight"));
        EXPECT_EQ(error.subject(), "nan");
    }
    EXPECT_THROW(write(std::numeric_limits<double>::infinity()), EncodingError);
    EXPECT_THROW(write(-std::numeric_limits<double>::infinity()), EncodingError);
}

TEST(ProtocolJSONRecords, EncodesSortedAndLeavesOutAbsentFields) {
    EXPECT_EQ(ProtocolJSON::encode(Sample{.title = "a/b"}), R"({"count":0,"shade":"light","title":"a/b"})");
    Sample full{.title = "任务",
                .count = -2,
                .shade = Shade::dark,
                .big = std::numeric_limits<std::uint64_t>::max(),
                .flag = false,
                .leaf = Leaf{"x", 3.0},
                .leaves = std::vector<Leaf>{},
                .tags = std::map<std::string, std::vector<std::string>>{{"b", {"1"}}, {"a", {}}},
                .cause = Cause::fromRawValue("odd")};
    EXPECT_EQ(ProtocolJSON::encode(full),
              R"({"big":18446744073709551615,"cause":"odd","count":-2,"flag":false,"leaf":{"name":"x","weight":3},)"
              R"("leaves":[],"shade":"dark","tags":{"a":[],"b":["1"]},"title":"任务"})");
}

TEST(ProtocolJSONRecords, RoundTrip) {
    const std::string text =
        R"( { "title" : "t", "count" : 7, "shade":"dark", "big":18446744073709551615, "flag":true,)"
        R"( "leaf":{"name":"n","weight":2}, "leaves":[{"name":"m"}], "tags":{"q":["x","y"]}, "cause":"tired",)"
        R"( "unknown":{"deep":[1,2,3]} } )";
    Sample sample = ProtocolJSON::decode<Sample>(text);
    EXPECT_EQ(sample.count, 7);
    EXPECT_EQ(sample.big, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(sample.leaf->weight, 2.0);
    EXPECT_EQ(sample.cause->value(), CauseCase::tired);
    EXPECT_EQ(ProtocolJSON::decode<Sample>(ProtocolJSON::encode(sample)), sample);
    EXPECT_EQ(ProtocolJSON::encode(sample).find("unknown"), std::string::npos);
}

TEST(ProtocolJSONRecords, NullOptionalsDecodeAsAbsent) {
    Sample sample = ProtocolJSON::decode<Sample>(
        R"({"title":"t","count":1,"shade":"light","big":null,"flag":null,"leaf":null,"leaves":null,"tags":null,"cause":null})");
    EXPECT_EQ(sample, (Sample{.title = "t", .count = 1}));
    EXPECT_EQ(ProtocolJSON::encode(sample), R"({"count":1,"shade":"light","title":"t"})");
}

struct ErrorCase {
    std::string text;
    Kind kind;
    JSONPath path;
    std::string message;  // checked when not empty
};

void expectDecodingError(const ErrorCase& c) {
    try {
        ProtocolJSON::decode<Sample>(c.text);
        ADD_FAILURE() << "decoded " << c.text;
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), c.kind) << c.text << ": " << error.what();
        EXPECT_EQ(error.path(), c.path) << c.text << ": " << error.what();
        if (!c.message.empty()) {
            EXPECT_EQ(error.text(), c.message) << c.text;
        }
    }
}

TEST(ProtocolJSONDecoder, ErrorKindsAndPaths) {
    const std::string base = R"("count":1,"shade":"light")";
    const ErrorCase cases[] = {
        {"{" + base + "}", Kind::missingKey, jsonPath("title"), ""},
        {R"({"title":null,)" + base + "}", Kind::wrongType, jsonPath("title"), ""},
        {R"({"title":5,)" + base + "}", Kind::wrongType, jsonPath("title"), ""},
        {R"({"title":"t","count":2.5,"shade":"light"})", Kind::dataError, jsonPath("count"), ""},
        {R"({"title":"t","count":"2","shade":"light"})", Kind::wrongType, jsonPath("count"), ""},
        {R"({"title":"t","count":9223372036854775808,"shade":"light"})", Kind::dataError, jsonPath("count"), ""},
        {R"({"title":"t","count":-9223372036854775809,"shade":"light"})", Kind::dataError, jsonPath("count"), ""},
        {R"({"title":"t","count":1e19,"shade":"light"})", Kind::dataError, jsonPath("count"), ""},
        {R"({"title":"t","count":true,"shade":"light"})", Kind::wrongType, jsonPath("count"), ""},
        {R"({"title":"t","count":1,"shade":"Dark"})", Kind::dataError, jsonPath("shade"),
         "Cannot initialize Shade from invalid String value Dark"},
        {R"({"title":"t","count":1,"shade":null})", Kind::wrongType, jsonPath("shade"), ""},
        {R"({"title":"t","count":-1,"shade":"light"})", Kind::dataError, jsonPath("count"), "count must be >= 0"},
        {"{" + base + R"(,"title":"t","big":-1})", Kind::dataError, jsonPath("big"), ""},
        {"{" + base + R"(,"title":"t","big":18446744073709551616})", Kind::dataError, jsonPath("big"), ""},
        {"{" + base + R"(,"title":"t","flag":1})", Kind::wrongType, jsonPath("flag"), ""},
        {"{" + base + R"(,"title":"t","flag":"true"})", Kind::wrongType, jsonPath("flag"), ""},
        {"{" + base + R"(,"title":"t","leaf":[]})", Kind::wrongType, jsonPath("leaf"), ""},
        {"{" + base + R"(,"title":"t","leaf":{}})", Kind::missingKey, jsonPath("leaf", "name"), ""},
        {"{" + base + R"(,"title":"t","leaves":{}})", Kind::wrongType, jsonPath("leaves"), ""},
        {"{" + base + R"(,"title":"t","leaves":[{"name":"a"},null]})", Kind::missingValue, jsonPath("leaves", 1), ""},
        {"{" + base + R"(,"title":"t","leaves":[{"name":"a"},{"name":"b","weight":"x"}]})", Kind::wrongType,
         jsonPath("leaves", 1, "weight"), ""},
        {"{" + base + R"(,"title":"t","tags":{"a":null}})", Kind::missingValue, jsonPath("tags", "a"), ""},
        {"{" + base + R"(,"title":"t","tags":{"a":[1]}})", Kind::wrongType, jsonPath("tags", "a", 0), ""},
        {"[]", Kind::wrongType, {}, ""},
        {"null", Kind::missingValue, {}, ""},
        {"", Kind::dataError, {}, ""},
        {"{\"title\":\"t\",}", Kind::dataError, {}, ""},
        {"{\"title\":\"t\" /* c */}", Kind::dataError, {}, ""},
        {"{" + base + R"(,"title":"t","leaf":{"name":"n","weight":1e400}})", Kind::dataError, {}, ""},
        {"{" + base + ",\"title\":\"\xff\"}", Kind::dataError, {}, ""},
        {"{" + base + R"(,"title":"t"} x)", Kind::dataError, {}, ""},
    };
    for (const auto& c : cases) expectDecodingError(c);
}

TEST(ProtocolJSONDecoder, FirstFailingFieldWins) {
    expectDecodingError({R"({"count":"x","shade":"nope"})", Kind::missingKey, jsonPath("title"), ""});
    expectDecodingError({R"({"title":"t","count":"x","shade":"nope"})", Kind::wrongType, jsonPath("count"), ""});
}

TEST(ProtocolJSONDecoder, IntegersReadExactly) {
    auto decodeCount = [](const std::string& number) {
        return ProtocolJSON::decode<Sample>(R"({"title":"t","shade":"light","count":)" + number + "}").count;
    };
    EXPECT_EQ(decodeCount("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(ProtocolJSON::decode<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_THROW(ProtocolJSON::decode<std::int32_t>("2147483648"), DecodingError);
    EXPECT_EQ(decodeCount("3.0"), 3);
    EXPECT_EQ(decodeCount("3e0"), 3);
    auto decodeBig = [](const std::string& number) {
        return ProtocolJSON::decode<Sample>(R"({"title":"t","shade":"light","count":0,"big":)" + number + "}").big;
    };
    EXPECT_EQ(decodeBig("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(decodeBig("18446744073709551614"), std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(decodeBig("0"), 0u);
}

TEST(ProtocolJSONDecoder, ScalarLists) {
    EXPECT_EQ(ProtocolJSON::decode<std::vector<bool>>("[true,false]"), (std::vector<bool>{true, false}));
    EXPECT_EQ(ProtocolJSON::encode(std::vector<bool>{true, false}), "[true,false]");
    EXPECT_EQ(ProtocolJSON::decode<std::vector<double>>("[1,2.5]"), (std::vector<double>{1, 2.5}));
    EXPECT_THROW(ProtocolJSON::decode<std::vector<bool>>("[true,null]"), DecodingError);
}

TEST(ProtocolJSONDecoder, RefusesDeepNesting) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    expectDecodingError({deep, Kind::dataError, {}, ""});
    const std::string fine = std::string(500, '[') + std::string(500, ']');
    EXPECT_NO_THROW(ProtocolJSON::decode<nlohmann::json>(fine));
    // Brackets inside strings do not count.
    EXPECT_NO_THROW(ProtocolJSON::decode<std::string>("\"" + std::string(1000, '[') + "\\\"\""));
}

TEST(ProtocolJSONEnums, OpenEnumKeepsUnknownTexts) {
    EXPECT_EQ(Cause::fromRawValue("tired").value(), CauseCase::tired);
    Cause odd = Cause::fromRawValue("Tired");
    EXPECT_TRUE(odd.isCatchAll());
    EXPECT_EQ(odd.rawValue(), "Tired");
    EXPECT_EQ(Cause::catchAll("tired"), Cause(CauseCase::tired));  // equality by raw value
    EXPECT_EQ(Cause::fromRawValue("").rawValue(), "");
    EXPECT_EQ(ProtocolJSON::encode(Cause::fromRawValue("x/y")), R"("x/y")");
    EXPECT_EQ(fromRawValue<Shade>("dark"), Shade::dark);
    EXPECT_EQ(fromRawValue<Shade>("DARK"), std::nullopt);
    EXPECT_EQ(allCases<Shade>(), (std::array{Shade::light, Shade::dark}));
}

TEST(ProtocolJSONTimestamp, WholeSecondsInUTC) {
    using namespace std::chrono;
    auto at = sys_days{2025y / March / 7} + 9h + 5min + 2s + 999ms;
    EXPECT_EQ(ProtocolJSON::timestamp(at), "2025-03-07T09:05:02Z");
    EXPECT_EQ(ProtocolJSON::timestamp(system_clock::time_point{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(ProtocolJSON::timestamp(system_clock::time_point{} - 500ms), "1969-12-31T23:59:59Z");
}

// One reader for every internet date-time the host gets. The forms a C library's strptime lets
// through (short fields, spaces, a missing zone) are refused; fractions only where asked for.
TEST(ProtocolJSONTimestamp, ParsesInternetDateTimesStrictly) {
    using namespace std::chrono;
    const sys_seconds at = sys_days(2025y / March / 7) + 9h + 5min + 2s;
    for (const char* text : {"2025-03-07T09:05:02Z", "2025-03-07T10:05:02+01:00", "2025-03-07T03:35:02-05:30"})
        EXPECT_EQ(parseInternetDateTime(text), at) << text;
    EXPECT_EQ(parseInternetDateTime(ProtocolJSON::timestamp(at)), at);
    EXPECT_EQ(parseInternetDateTimeWithFraction("2025-03-07T09:05:02.987Z"), at + 987ms);
    EXPECT_EQ(parseInternetDateTimeWithFraction("2025-03-07T10:05:02.5+01:00"), at + 500ms);
    for (const char* text :
         {"2025-3-7T9:5:2Z", " 2025-03-07T09:05:02Z", "2025-03-07T09:05:02", "2025-03-07T09:05:02z", "2025-03-07 09:05:02Z",
          "2025-03-07T09:05:02Z ", "2025-03-07T09:05:02.987Z", "2025-02-30T09:05:02Z", "2025-03-07T24:00:00Z",
          "2025-03-07T09:05:60Z", "2025-03-07T09:05:02+0100", "2025-03-07T09:05:02+24:00", "+025-03-07T09:05:02Z", ""})
        EXPECT_EQ(parseInternetDateTime(text), std::nullopt) << text;
    EXPECT_EQ(parseInternetDateTimeWithFraction("2025-03-07T09:05:02.Z"), std::nullopt);
    // Found by fuzzing the session readers: an instant the system clock cannot hold (about 1678 to
    // 2262) overflowed wherever it met the clock, so it is no instant at all.
    for (const char* text : {"2326-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "1600-06-01T00:00:00Z"}) {
        EXPECT_EQ(parseInternetDateTime(text), std::nullopt) << text;
        EXPECT_EQ(parseInternetDateTimeWithFraction(std::string(text).insert(19, ".5")), std::nullopt) << text;
    }
    EXPECT_TRUE(parseInternetDateTime("2261-12-31T23:59:59Z"));
    EXPECT_TRUE(parseInternetDateTime("1700-01-01T00:00:00Z"));
}

TEST(ProtocolJSONTimestamp, SecondsSinceTheEpochBecomeAnInstantOnlyWhereTheClockHoldsThem) {
    using namespace std::chrono;
    EXPECT_EQ(systemTimeFromSeconds(1741338302.5), system_clock::time_point(sys_days(2025y / March / 7) + 9h + 5min + 2500ms));
    EXPECT_EQ(systemTimeFromSeconds(0), system_clock::time_point{});
    for (double seconds : {1e300, -1e300, 1e13, std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_EQ(systemTimeFromSeconds(seconds), std::nullopt) << seconds;
}

TEST(ProtocolJSONPath, Formats) {
    EXPECT_EQ(formatPath(jsonPath("connectors", 1, "models", 0, "id")), "connectors[1].models[0].id");
    EXPECT_EQ(formatPath({}), "");
}

}  // namespace
}  // namespace wendro
