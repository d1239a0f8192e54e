#include "WendroAgentCore/Artifacts/VideoPreparer.hpp"

#include "WendroAgentCore/Artifacts/ArtifactServiceError.hpp"

#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace wendro {
namespace {

class VideoPreparerTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        auto p = dir_ / name;
        testsupport::writeFile(p, bytes);
        return p;
    }
    static std::string refusal(const std::filesystem::path& p, std::int64_t max) {
        try {
            VideoPreparer::prepare(p, max);
        } catch (const ArtifactServiceError& e) {
            EXPECT_EQ(e.status, 400);
            return e.message;
        }
        return "accepted";
    }
    testsupport::TempFolder tmp_{"wendro-video"};
    std::filesystem::path dir_ = tmp_.path();
};

TEST_F(VideoPreparerTest, RecognisesContainersByTheirFirstBytes) {
    struct Case {
        std::string bytes;
        bool accepted;
    } cases[] = {
        {std::string("\x1A\x45\xDF\xA3", 4), true},
        {std::string("\0\0\0\x18"
                     "ftypisom",
                     12),
         true},
        {"abcdmoov", true},
        {"abcdpnot", true},
        {"abcdFTYP", false},
        {std::string("\0\0\0\x18"
                     "fty",
                     7),
         false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto p = write("clip.mp4", c.bytes);
        if (c.accepted) {
            auto prepared = VideoPreparer::prepare(p, 1 << 20);
            EXPECT_EQ(prepared, (VideoPreparer::Prepared{p, false, std::nullopt, std::nullopt}));
        } else {
            EXPECT_EQ(refusal(p, 1 << 20), "读不出这个视频：clip.mp4") << c.bytes;
        }
    }
    EXPECT_EQ(refusal(dir_ / "missing.mov", 10), "读不出这个视频：missing.mov（No such file or directory）");
}

TEST_F(VideoPreparerTest, SizeLimitIsInclusiveAndTheMessageNamesTheLimit) {
    std::string bytes = "abcdftyp" + std::string(1016, 'x');
    auto p = write("v.mp4", bytes);
    EXPECT_EQ(refusal(p, 1024), "accepted");
    EXPECT_EQ(refusal(p, 1023), "视频太大（1 KB），这台电脑没法压缩视频，最多 1023 字节。可以先剪短或压缩后再分享");
    EXPECT_NE(refusal(p, 10).find("最多 10 字节"), std::string::npos);
    VideoPreparer::Prepared{p, false}.discard();
    EXPECT_TRUE(std::filesystem::exists(p));
    VideoPreparer::Prepared{p, true}.discard();
    EXPECT_FALSE(std::filesystem::exists(p));
}

TEST_F(VideoPreparerTest, AFIFOOrAFinalLinkIsRefusedAtOnce) {
    auto real = write("v.mp4", "abcdftyp" + std::string(100, 'x'));
    std::filesystem::create_symlink(real, dir_ / "link.mp4");
    EXPECT_EQ(refusal(dir_ / "link.mp4", 1024), "读不出这个视频：link.mp4（Too many levels of symbolic links）");
    ASSERT_EQ(::mkfifo((dir_ / "pipe.mp4").c_str(), 0600), 0);
    EXPECT_EQ(refusal(dir_ / "pipe.mp4", 1024), "读不出这个视频：pipe.mp4");
}

TEST(VideoPreparer, FormatsLimits) {
    EXPECT_EQ(VideoPreparer::formatLimit(0), "0 字节");
    EXPECT_EQ(VideoPreparer::formatLimit(1000), "1000 字节");
    EXPECT_EQ(VideoPreparer::formatLimit(1024), "1 KiB");
    EXPECT_EQ(VideoPreparer::formatLimit(1536 * 1024), "1536 KiB");
    EXPECT_EQ(VideoPreparer::formatLimit(1048576), "1 MiB");
    EXPECT_EQ(VideoPreparer::formatLimit(1049600), "1025 KiB");
    EXPECT_EQ(VideoPreparer::formatLimit(10485760), "10 MiB");
}

}  // namespace
}  // namespace wendro
