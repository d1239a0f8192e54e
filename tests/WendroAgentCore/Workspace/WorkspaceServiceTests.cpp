#include "WendroAgentCore/Workspace/WorkspaceService.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"
#include "WendroAgentCore/Terminals/FakePseudoTerminal.hpp"
#include "WendroAgentCore/Workspace/WorkspacePhone.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using testing::FakePseudoTerminal;
using testsupport::runAwaitable;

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
        io.get_executor(),
        {.terminalFactory = [&](const PseudoTerminalLaunch&) -> std::shared_ptr<PseudoTerminal> {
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

}  // namespace
}  // namespace wendro
