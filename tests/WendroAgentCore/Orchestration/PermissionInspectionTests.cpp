// The permission-dialog inspection with a scripted capture routine and upload, on a manual clock.
#include "WendroAgentCore/Orchestration/PermissionInspection.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroAgentCore/AgentHostFixture.hpp"

#include <boost/asio/detached.hpp>

namespace wendro::testing {
namespace {

using namespace std::chrono_literals;
using Notice = PermissionInspection::Notice;

RelayCredentials pairing() {
    return RelayCredentials{*URL::parse("https://relay.example.test"), "agent-0",   "token-0", "pair-0",
                            PairKey::random().toBase64URL(),           std::nullopt};
}

class PermissionInspectionTest : public ::testing::Test {
protected:
    PermissionInspectionTest() {
        PermissionInspection::HostView view{.shuttingDown = [this] { return shuttingDown; },
                                            .credentials = [this] { return credentials; }};
        inspection = PermissionInspection::make(
            clock, [this] { return capture(this); },
            [this](RelayCredentials c, std::string name, Bytes png) {
                return upload(this, std::move(c), std::move(name), std::move(png));
            },
            std::move(view));
    }

    static asio::awaitable<std::optional<SystemPermissionCapture>> capture(PermissionInspectionTest* test) {
        ++test->captures;
        if (auto gate = std::exchange(test->captureGate, nullptr)) co_await gate->wait();
        co_return test->dialog;
    }
    static asio::awaitable<ArtifactUploadResponse> upload(PermissionInspectionTest* test, RelayCredentials credentials,
                                                          std::string name, Bytes png) {
        test->uploads.push_back(name);
        EXPECT_EQ(credentials.agentToken, "token-0");
        if (test->uploadFails) throw std::runtime_error("relay said no");
        co_return ArtifactUploadResponse{name, static_cast<std::int64_t>(png.size()), "2026-03-07T10:00:00Z"};
    }

    Notice inspect() { return testsupport::runAwaitable(io, inspection->inspect()); }
    static asio::awaitable<void> inspectInto(std::shared_ptr<PermissionInspection> inspection, Notice* out) {
        *out = co_await inspection->inspect();
    }
    void spawnInspection(Notice* out) { asio::co_spawn(io, inspectInto(inspection, out), asio::detached); }

    static SystemPermissionCapture dialogOf(std::string id, std::optional<Bytes> png = Bytes{0x89, 'P', 'N', 'G'}) {
        return SystemPermissionCapture{std::move(id), "2026-03-07T09:05:02Z", "允许 codex 访问“文稿”文件夹？", std::move(png)};
    }

    asio::io_context io;
    ManualClock clock;
    bool shuttingDown = false;
    std::optional<RelayCredentials> credentials = pairing();
    std::optional<SystemPermissionCapture> dialog = dialogOf("dialog-1");
    std::shared_ptr<Gate> captureGate;
    bool uploadFails = false;
    int captures = 0;
    std::vector<std::string> uploads;
    std::shared_ptr<PermissionInspection> inspection;
};

TEST_F(PermissionInspectionTest, AnInspectorExistsOnlyWithACaptureRoutineAndAPairing) {
    EXPECT_TRUE(inspection->renew());
    credentials.reset();
    EXPECT_FALSE(inspection->renew());
    credentials = pairing();
    shuttingDown = true;
    EXPECT_FALSE(inspection->renew());
    shuttingDown = false;

    // The Linux daemon has no capture routine.
    auto none = PermissionInspection::make(clock, {}, {}, {[] { return false; }, [this] { return credentials; }});
    EXPECT_FALSE(none->renew());
    EXPECT_EQ(testsupport::runAwaitable(io, none->inspect()), std::nullopt);
}

TEST_F(PermissionInspectionTest, ANoticeCarriesTheDialogAndItsUploadedScreenshot) {
    dialog->dialogText = std::string();
    for (int i = 0; i < 2000; ++i) dialog->dialogText += "汉";
    inspection->renew();
    Notice notice = inspect();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->id, "dialog-1");
    EXPECT_EQ(notice->detectedAt, "2026-03-07T09:05:02Z");
    EXPECT_EQ(UnicodeText::characterCount(notice->dialogText), 1600u);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].size(), 22u);  // 16 random bytes
    EXPECT_EQ(notice->screenshot, (Artifact{.id = uploads[0],
                                            .kind = ArtifactKind::image,
                                            .title = "系统授权弹窗",
                                            .createdAt = "2026-03-07T09:05:02Z",
                                            .contentType = "image/png",
                                            .size = 4,
                                            .expiresAt = "2026-03-07T10:00:00Z"}));
}

TEST_F(PermissionInspectionTest, ScreenshotsThatCannotBeSentLeaveTheNoticeWithoutOne) {
    inspection->renew();
    uploadFails = true;
    Notice failed = inspect();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->screenshot, std::nullopt);
    uploadFails = false;

    for (auto png : {Bytes{}, Bytes(PermissionInspection::maxScreenshotBytes + 1, 0)}) {
        inspection->renew();
        uploads.clear();
        dialog = dialogOf("dialog-2", png);
        Notice notice = inspect();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->screenshot, std::nullopt);
        EXPECT_TRUE(uploads.empty());
    }
}

TEST_F(PermissionInspectionTest, ConcurrentCallersShareOneCapture) {
    inspection->renew();
    captureGate = std::make_shared<Gate>(io);
    auto gate = captureGate;
    Notice first, second;
    spawnInspection(&first);
    spawnInspection(&second);
    testsupport::settle(io);
    gate->open();
    testsupport::settle(io);
    EXPECT_EQ(captures, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(uploads.size(), 1u);
}

TEST_F(PermissionInspectionTest, NoticesAreKeptTenMinutesAndAtMostThirtyTwo) {
    inspection->renew();
    Notice first = inspect();
    // The same dialog again: the notice with its screenshot, no new upload.
    EXPECT_EQ(inspect(), first);
    EXPECT_EQ(uploads.size(), 1u);

    // A cached notice without a screenshot is tried again when a PNG comes.
    dialog = dialogOf("dialog-2");
    uploadFails = true;
    EXPECT_EQ(inspect()->screenshot, std::nullopt);
    dialog = dialogOf("dialog-2", std::nullopt);
    EXPECT_EQ(inspect()->screenshot, std::nullopt);  // cached, nothing to send
    EXPECT_EQ(uploads.size(), 2u);
    uploadFails = false;
    dialog = dialogOf("dialog-2");
    EXPECT_TRUE(inspect()->screenshot);
    EXPECT_EQ(uploads.size(), 3u);

    // Ten minutes later the notice is made afresh.
    clock.advance(600s);
    dialog = dialogOf("dialog-1");
    EXPECT_NE(inspect(), first);
    EXPECT_EQ(uploads.size(), 4u);

    // The 33rd dialog pushes out the oldest; a renewal forgets them all.
    inspection->renew();
    EXPECT_EQ(inspection->cachedNoticeCount(), 0u);
    uploads.clear();
    for (int i = 0; i < 33; ++i) {
        dialog = dialogOf("d" + std::to_string(i));
        clock.advance(1s);
        inspect();
    }
    EXPECT_EQ(uploads.size(), 33u);
    EXPECT_EQ(inspection->cachedNoticeCount(), 32u);
    dialog = dialogOf("d32");
    inspect();
    EXPECT_EQ(uploads.size(), 33u);  // still kept
    dialog = dialogOf("d0");
    inspect();
    EXPECT_EQ(uploads.size(), 34u);  // pushed out before
}

TEST_F(PermissionInspectionTest, ARenewalOrANewPairingDropsTheCaptureInFlight) {
    for (int variant = 0; variant < 3; ++variant) {
        inspection->renew();
        captureGate = std::make_shared<Gate>(io);
        auto gate = captureGate;
        Notice result = SystemPermissionNotice{};
        spawnInspection(&result);
        testsupport::settle(io);
        if (variant == 0) inspection->renew();
        if (variant == 1) credentials->agentToken = "token-1";
        if (variant == 2) shuttingDown = true;
        gate->open();
        testsupport::settle(io);
        EXPECT_EQ(result, std::nullopt) << variant;
        EXPECT_EQ(inspection->cachedNoticeCount(), 0u) << variant;
        credentials = pairing();
        shuttingDown = false;
    }
}

}  // namespace
}  // namespace wendro::testing
