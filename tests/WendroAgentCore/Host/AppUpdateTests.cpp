#include "WendroAgentCore/Host/AppUpdate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace wendro {
namespace {

nlohmann::json manifest() {
    return {{"available", true},
            {"version", "1.2.3"},
            {"build", "45"},
            {"fileName", "Wendro-Mac-1.2.3-45.dmg"},
            {"size", "12.5 MB"},
            {"sha256", std::string(64, 'a')},
            {"publishedAt", "2024-02-29T10:00:00.5Z"}};
}

TEST(AppUpdate, FieldRules) {
    EXPECT_TRUE(AppUpdate::release(manifest()));
    struct Case {
        const char* key;
        nlohmann::json value;
        bool passes;
    } cases[] = {
        {"build", "46", false},
        {"size", "12.345 MB", false},
        {"size", "0 MB", false},
        {"size", "12MB", false},
        {"size", "3 GiB", true},
        {"sha256", std::string(64, 'A'), false},
        {"publishedAt", "2025-02-29T10:00:00Z", false},
        {"publishedAt", "2025-03-01T24:00:00Z", false},
        {"version", "  1.2.3\n", true},
        {"available", "true", false},
        {"fileName", "Wendro-Mac-1.2.3-45.pkg", false},
    };
    for (const auto& c : cases) {
        auto m = manifest();
        m[c.key] = c.value;
        EXPECT_EQ(AppUpdate::release(m).has_value(), c.passes) << c.key << " " << c.value;
    }
    auto m = manifest();
    m["sha256"] = " " + std::string(64, 'b') + " ";
    EXPECT_EQ(AppUpdate::release(m)->sha256, std::string(64, 'b'));
}

TEST(AppUpdate, Comparison) {
    AppRelease r{.version = "1.10", .build = "46"};
    EXPECT_TRUE(AppUpdate::isNewer(r, "1.9", "99"));
    r.version = "1.2";
    EXPECT_TRUE(AppUpdate::isNewer(r, "1.2.0", "45"));
    EXPECT_FALSE(AppUpdate::isNewer(r, "1.2.0", "46"));
    EXPECT_FALSE(AppUpdate::isNewer(r, "1.2.0", "beta"));
    r.build = "+47";
    EXPECT_TRUE(AppUpdate::isNewer(r, "1.2", "46"));
}

TEST(AppUpdate, CheckOutcomes) {
    EXPECT_THROW(AppUpdate::check("[1]", "1", "1"), AppUpdateError);
    EXPECT_THROW(AppUpdate::check("{", "1", "1"), AppUpdateError);
    EXPECT_EQ(AppUpdate::check(R"({"available":false,"message":"  \n"})", "1", "1"),
              UpdateCheckResult{UpdateCheckResult::NotPublished{}});
    EXPECT_EQ(AppUpdate::check(R"({"available":false,"message":" soon "})", "1", "1"),
              UpdateCheckResult{UpdateCheckResult::NotPublished{"soon"}});
    auto text = manifest().dump();
    auto release = *AppUpdate::release(manifest());
    EXPECT_EQ(AppUpdate::check(text, "1.2.2", "1"), UpdateCheckResult{UpdateCheckResult::Available{release}});
    EXPECT_EQ(AppUpdate::check(text, "1.2.3", "45"), UpdateCheckResult{UpdateCheckResult::UpToDate{release}});
    EXPECT_EQ(AppUpdate::downloadURL(release, "https://dl.example"), "https://dl.example/downloads/Wendro-Mac-1.2.3-45.dmg");
}

}  // namespace
}  // namespace wendro
