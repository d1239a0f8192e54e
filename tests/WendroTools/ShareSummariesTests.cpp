#include "WendroTools/ShareSummaries.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using namespace ShareSummaries;
using std::chrono::seconds;

const Time now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 27} + std::chrono::hours{3};

std::string at(Time time) { return ProtocolJSON::timestamp(time); }

TEST(ShareSummaries, NumbersAndTimes) {
    for (auto [value, text] : std::vector<std::pair<double, std::string>>{
             {4.6, "0:05"}, {75, "1:15"}, {3599.5, "1:00:00"}, {3725, "1:02:05"}, {40000, "11:06:40"}, {-3, "0:00"}})
        EXPECT_EQ(formatDuration(value), text);
    for (auto [bytes, text] : std::vector<std::pair<std::int64_t, std::string>>{{1, "1 byte"},
                                                                                {5, "5 bytes"},
                                                                                {0, "0 bytes"},
                                                                                {1023, "1023 bytes"},
                                                                                {1024, "1 KB"},
                                                                                {1536, "1.5 KB"},
                                                                                {10188, "9.9 KB"},
                                                                                {10200, "10 KB"},
                                                                                {1258291, "1.2 MB"},
                                                                                {2199023255552, "2048 GB"}})
        EXPECT_EQ(formatByteSize(bytes, true), text);
    EXPECT_EQ(formatByteSize(1, false), "1 字节");
    const std::vector<std::tuple<std::int64_t, std::string, std::string>> expiries = {
        {20, "expires in 1 minute", "1 分钟后过期"},
        {90, "expires in 2 minutes", "2 分钟后过期"},
        {59 * 60 + 40, "expires in 1 hour", "1 小时后过期"},
        {47 * 3600 + 40 * 60, "expires in 2 days", "2 天后过期"},
        {0, "expired", "已过期"},
        {-5, "expired", "已过期"},
    };
    for (const auto& [ahead, english, chinese] : expiries) {
        EXPECT_EQ(expiryPhrase(at(now + seconds(ahead)), true, now), english);
        EXPECT_EQ(expiryPhrase(at(now + seconds(ahead)), false, now), chinese);
    }
    EXPECT_EQ(expiryPhrase("next tuesday", true, now), std::nullopt);
}

TEST(ShareSummaries, LinesForEachKind) {
    Artifact image{.id = "i1",
                   .kind = ArtifactKind::image,
                   .title = "shot.png",
                   .size = 1258291,
                   .expiresAt = at(now + seconds(6 * 86400 + 43200))};
    // Every confirmation gives the new share's id; how to stop it where this host's stop takes it.
    EXPECT_EQ(shareConfirmation(image, now, true),
              "已分享到手机：shot.png（图片，1.2 MB，7 天后过期）\nID：i1（停止分享：wendro stop i1）");
    EXPECT_EQ(shareConfirmation(image, now, false), "已分享到手机：shot.png（图片，1.2 MB，7 天后过期）\nID：i1");
    Artifact preview{.id = "p1",
                     .kind = ArtifactKind::preview,
                     .title = "Dev",
                     .size = 99,
                     .port = 5173,
                     .expiresAt = at(now + seconds(7200))};
    EXPECT_EQ(shareConfirmation(preview, now, false),
              "已分享到手机：Dev（localhost:5173，2 小时后过期）\n预览 ID：p1（停止分享：wendro stop p1）");
    EXPECT_EQ(listLine(preview, now), "[预览] Dev（localhost:5173，2 小时后过期）  ID：p1");
    Artifact video{.id = "v", .kind = ArtifactKind::video, .title = "demo", .size = 3000000, .duration = 75};
    EXPECT_EQ(summaryLine(video, true, now), "\"demo\" (video, 1:15, 2.9 MB)");
    Artifact bare{.id = "l", .kind = ArtifactKind::link, .title = "x"};
    EXPECT_EQ(summaryLine(bare, true, now), "\"x\"");
    EXPECT_EQ(summaryLine(bare, false, now), "x");
    Artifact link{.id = "l", .kind = ArtifactKind::link, .title = "PR", .size = 5, .url = "https://github.com/a/b?x=1"};
    EXPECT_EQ(summaryLine(link, false, now), "PR（github.com）");
    link.url = "not a url";
    EXPECT_EQ(summaryLine(link, true, now), "\"PR\" (not a url)");
    Artifact odd{.id = "v", .kind = ArtifactKind::video, .title = "t", .duration = 1e300};
    EXPECT_EQ(summaryLine(odd, true, now), "\"t\" (video)");
}

}  // namespace
}  // namespace wendro
