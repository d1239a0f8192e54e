#include "WendroAgentCore/Workspace/WorkspaceService.hpp"

#include "WendroAgentCore/Terminals/FakePseudoTerminal.hpp"
#include "WendroAgentCore/Workspace/WorkspacePhone.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using testing::FakePseudoTerminal;
using testsupport::runAwaitable;

// The preview manager's side, as the service sees it: shares take a few turns of the loop, and
// each share lives `lifetime` from the moment it was made.
struct RecordingSharing final : PreviewSharing {
    Clock& clock;
    std::chrono::seconds lifetime{3600};
    std::vector<ActivePreview> held;
    std::vector<std::string> stopped;
    std::vector<std::optional<std::string>> titles;
    std::shared_ptr<PreviewHandlerFactory> lastFactory = std::make_shared<PreviewHandlerFactory>();
    int shares = 0;

    explicit RecordingSharing(Clock& c) : clock(c) {}

    asio::awaitable<Artifact> share(std::string taskId, PreviewOrigin origin, std::optional<std::string> title) override {
        for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        const std::string id = "preview-" + std::to_string(++shares);
        titles.push_back(title);
        *lastFactory = std::get<InProcessOrigin>(origin.value).makeHandler;
        held.push_back({id, taskId, title.value_or(""), origin, clock.now() + lifetime, true});
        Artifact artifact;
        artifact.id = id;
        artifact.kind = ArtifactKind::preview;
        co_return artifact;
    }
    asio::awaitable<void> stop(std::string previewId) override {
        stopped.push_back(previewId);
        std::erase_if(held, [&](const ActivePreview& p) { return p.previewId == previewId; });
        co_return;
    }
    asio::awaitable<std::vector<ActivePreview>> activePreviews() override { co_return held; }
    asio::awaitable<void> stopAll() override { co_return; }
};

TEST(WorkspaceService, StatusAdvertisesWhatIsThere) {
    boost::asio::io_context io;
    ManualClock clock;
    auto plain = WorkspaceService::make(io.get_executor(), {.home = "/home/u", .clock = &clock});
    auto status = plain->status();
    EXPECT_EQ(status.features, std::vector<std::string>{"files"});
    EXPECT_FALSE(status.armed);
    EXPECT_FALSE(status.armedUntil);
    EXPECT_EQ(status.home, "/home/u");
    EXPECT_EQ(status.platform, "linux");
    EXPECT_FALSE(status.accessibility || status.screenCapture || status.displays);
    EXPECT_FALSE(plain->endpoints().isSocketPath("/term/attach"));

    plain->arm()->set(true);
    status = plain->status();
    EXPECT_TRUE(status.armed);
    EXPECT_EQ(status.armedUntil,
              std::chrono::duration_cast<std::chrono::milliseconds>((clock.now() + 600s).time_since_epoch()).count());
    // The routes answer the same status.
    testsupport::WorkspacePhone phone;
    plain->sealing()->update(phone.agentId, phone.key);
    auto reply = runAwaitable(io, plain->endpoints().handle({"GET", "/status", {}, ""}));
    EXPECT_EQ(ProtocolJSON::decode<WorkspaceStatus>(
                  phone.openReply(std::get<WorkspaceHTTPResponse::JSON>(reply.value).body, nullptr)),
              status);
}

TEST(WorkspaceService, DisablingDisarmsEndsTerminalsAndDropsUploads) {
    boost::asio::io_context io;
    ManualClock clock;
    testsupport::TempFolder folder{"wendro-service"};
    std::vector<std::shared_ptr<FakePseudoTerminal>> ptys;
    std::vector<std::size_t> counts;
    auto service = WorkspaceService::make(
        io.get_executor(), {.terminalFactory = [&](const PseudoTerminalLaunch&) -> std::shared_ptr<PseudoTerminal> {
                                return ptys.emplace_back(std::make_shared<FakePseudoTerminal>());
                            },
                            .home = folder.str(),
                            .clock = &clock,
                            .terminalCountChanged = [&](std::size_t n) { counts.push_back(n); }});
    EXPECT_EQ(service->status().features, (std::vector<std::string>{"files", "terminal"}));
    runAwaitable(io, service->terminals()->create(folder.str(), 80, 24));
    runAwaitable(io, service->terminals()->create(folder.str(), 80, 24));
    EXPECT_EQ(service->liveTerminalCount(), 2u);
    service->uploads()->begin(folder.str(), "part", 10);
    service->arm()->set(true);

    runAwaitable(io, service->disable(false));
    EXPECT_FALSE(service->arm()->isArmed());
    EXPECT_EQ(service->uploads()->count(), 0u);
    EXPECT_EQ(service->liveTerminalCount(), 2u);
    runAwaitable(io, service->disable(true));
    EXPECT_EQ(service->liveTerminalCount(), 0u);
    EXPECT_EQ(counts, (std::vector<std::size_t>{0, 1, 2, 0}));
    for (auto& pty : ptys) EXPECT_EQ(pty->closes, 1);
    for (auto& pty : ptys) pty->finish(0);
    testsupport::settle(io);
}

TEST(WorkspaceService, EnablingSharesTheWorkspacePreviewOnceAndReusesItWhileItLives) {
    boost::asio::io_context io;
    ManualClock clock;
    auto previews = std::make_shared<RecordingSharing>(clock);
    auto service = WorkspaceService::make(io.get_executor(), {.previews = previews, .home = "/home/u", .clock = &clock});

    // No pairing key: refused, nothing shared, the gate free again.
    try {
        runAwaitable(io, service->enableRemoteControl());
        ADD_FAILURE() << "enabled without a key";
    } catch (const WorkspaceService::Failure& failure) {
        EXPECT_STREQ(failure.what(), "远程操作需要端到端加密的配对，请在电脑上重新配对手机");
    }
    EXPECT_EQ(previews->shares, 0);
    testsupport::WorkspacePhone phone;
    service->sealing()->update(phone.agentId, phone.key);

    // Two enables at once: the second waits behind the gate and reuses the first one's preview.
    std::vector<Artifact> artifacts;
    for (int i = 0; i < 2; ++i)
        boost::asio::co_spawn(io, service->enableRemoteControl(), [&](std::exception_ptr e, Artifact a) {
            EXPECT_FALSE(e);
            artifacts.push_back(a);
        });
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return artifacts.size() == 2; }));
    EXPECT_EQ(previews->shares, 1);
    EXPECT_EQ(artifacts[0], artifacts[1]);
    EXPECT_EQ(artifacts[0].remoteControl, true);
    EXPECT_EQ(previews->titles, (std::vector<std::optional<std::string>>{"操作电脑"}));
    EXPECT_EQ(runAwaitable(io, service->workspacePreviews()), std::vector<std::string>{"preview-1"});
    // The shared origin serves the workspace: its factory makes a handler per connection.
    ASSERT_TRUE(*previews->lastFactory);
    EXPECT_TRUE((*previews->lastFactory)(nullptr));

    // Another task gets a preview of its own; with 600 s or less left, a new one is shared.
    EXPECT_EQ(runAwaitable(io, service->enable("task-2", "Mine")).id, "preview-2");
    clock.advance(std::chrono::seconds(3000));
    EXPECT_FALSE(runAwaitable(io, service->workspacePreviewArtifacts("")));
    EXPECT_EQ(runAwaitable(io, service->enableRemoteControl()).id, "preview-3");

    // Disabling while enabled preview stops every workspace preview and disarms; one the manager
    // no longer lists but was handed out last is stopped too.
    service->arm()->set(true);
    previews->held.erase(previews->held.begin() + 2);  // preview-3 ended on its own
    runAwaitable(io, service->disableRemoteControl());
    EXPECT_EQ(previews->stopped, (std::vector<std::string>{"preview-1", "preview-2", "preview-3"}));
    EXPECT_FALSE(service->arm()->isArmed());
    EXPECT_TRUE(previews->held.empty());

    // Disabling exclusively does nothing while a workspace preview is listed.
    runAwaitable(io, service->enableRemoteControl());
    service->arm()->set(true);
    runAwaitable(io, service->disableExclusively());
    EXPECT_TRUE(service->arm()->isArmed());
    previews->held.clear();
    runAwaitable(io, service->disableExclusively());
    EXPECT_FALSE(service->arm()->isArmed());
    testsupport::settle(io);
}

}  // namespace
}  // namespace wendro
