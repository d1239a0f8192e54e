#include "WendroAgentCore/Workspace/WorkspaceTunnelHandler.hpp"

#include "WendroAgentCore/Workspace/WorkspacePhone.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using Kind = PreviewTunnelFrame::Kind;
using testsupport::runAwaitable;
using testsupport::settle;

struct RecordingSink final : PreviewFrameSink {
    std::vector<PreviewTunnelFrame> frames;
    bool accepts = true;
    asio::awaitable<bool> send(PreviewTunnelFrame frame) override {
        if (!accepts) co_return false;
        frames.push_back(std::move(frame));
        co_return true;
    }
    std::vector<PreviewTunnelFrame> of(std::int64_t id) const {
        std::vector<PreviewTunnelFrame> out;
        for (const auto& f : frames)
            if (f.id == id) out.push_back(f);
        return out;
    }
    std::string body(std::int64_t id) const {
        std::string all;
        for (const auto& f : of(id))
            if (f.kind == Kind::data) all += f.payload;
        return all;
    }
};

struct TunnelFixture : ::testing::Test {
    boost::asio::io_context io;
    ManualClock clock;
    testsupport::TempFolder folder{"wendro-tunnel"};
    testsupport::WorkspacePhone phone;
    std::shared_ptr<RemoteControlSealing> sealing = std::make_shared<RemoteControlSealing>(clock);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<WorkspaceTunnelHandler> handler;

    void SetUp() override {
        sealing->update(phone.agentId, phone.key);
        clock.advance(10min);
        auto executor = std::make_shared<WorkspaceBlockingExecutor>(20s, 8, clock);
        WorkspaceEndpoints endpoints(WorkspaceEndpoints::Parts{
            .sealing = sealing,
            .arm = std::make_shared<WorkspaceArm>(clock),
            .files = WorkspaceFiles(),
            .uploads = std::make_shared<WorkspaceUploads>(io.get_executor(), clock),
            .git = WorkspaceGitMarks(WorkspaceGitMarks::defaultGitRun(), ""),
            .executor = executor,
            .terminals = nullptr,
            .status =
                [] {
                    WorkspaceStatus status;
                    status.features = std::vector<std::string>{"files"};
                    return status;
                },
            .clock = &clock,
        });
        handler = WorkspaceTunnelHandler::make(io.get_executor(), sink, std::move(endpoints), clock);
    }
    void feed(PreviewTunnelFrame frame) {
        runAwaitable(io, handler->handle(std::move(frame)));
        settle(io);
    }
    std::int64_t now() {
        clock.advance(1ms);
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    }
    bool waitFor(std::int64_t id) {
        return testsupport::runUntil(io, [&] {
            auto frames = sink->of(id);
            return !frames.empty() && (frames.back().kind == Kind::end || frames.back().kind == Kind::error);
        });
    }
};

TEST_F(TunnelFixture, RequestsGatherTheirBodyAndRepliesGoAsFrames) {
    auto sent = phone.request("/fs/list", now(), nlohmann::json{{"path", folder.str()}}.dump());
    feed(PreviewTunnelFrame::request(7, "post", "/fs/list", {}));
    const std::size_t half = sent.body.size() / 2;
    feed(PreviewTunnelFrame::data(7, sent.body.substr(0, half)));
    feed(PreviewTunnelFrame::data(7, sent.body.substr(half)));
    EXPECT_TRUE(sink->of(7).empty());  // nothing before the end of the body
    feed(PreviewTunnelFrame::end(7));
    ASSERT_TRUE(waitFor(7));
    auto frames = sink->of(7);
    EXPECT_EQ(frames[0], PreviewTunnelFrame::response(7, 200,
                                                      {{"content-type", "application/json"},
                                                       {"cache-control", "no-store"},
                                                       {"x-content-type-options", "nosniff"}}));
    auto listing = ProtocolJSON::decode<WorkspaceListing>(phone.openReply(sink->body(7), &sent));
    EXPECT_EQ(listing.path, folder.str());

    // A GET starts at once; its end is ignored.
    feed(PreviewTunnelFrame::request(8, "GET", "/status?x=1", {}));
    ASSERT_TRUE(waitFor(8));
    feed(PreviewTunnelFrame::end(8));
    EXPECT_EQ(ProtocolJSON::decode<WorkspaceStatus>(phone.openReply(sink->body(8), nullptr)).features,
              std::vector<std::string>{"files"});

    feed(PreviewTunnelFrame::request(9, "GET", "/elsewhere", {}));
    ASSERT_TRUE(waitFor(9));
    EXPECT_EQ(sink->of(9)[0].status, 404);
    EXPECT_EQ(sink->body(9), "not found");
}

TEST_F(TunnelFixture, ReadsStreamThroughTheTunnel) {
    std::string content(600'000, 'r');
    std::ofstream(folder / "file.bin", std::ios::binary) << content;
    auto sent = phone.request("/fs/read", now(), nlohmann::json{{"path", (folder / "file.bin").string()}}.dump());
    feed(PreviewTunnelFrame::request(3, "POST", "/fs/read", {}));
    feed(PreviewTunnelFrame::data(3, sent.body));
    feed(PreviewTunnelFrame::end(3));
    ASSERT_TRUE(waitFor(3));
    auto frames = sink->of(3);
    EXPECT_EQ(frames[0].headers[0], (PreviewHeader{"content-type", "application/octet-stream"}));
    EXPECT_EQ(frames.back().kind, Kind::end);
    for (const auto& f : frames) EXPECT_LE(f.payload.size(), PreviewTunnelFrame::maxChunkBytes);
    const std::string body = sink->body(3);
    auto packets = phone.openStream(Bytes(body.begin(), body.end()), sent);
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[1].body + packets[2].body + packets[3].body, content);
}

TEST_F(TunnelFixture, BodiesAndPendingRequestsAreBounded) {
    feed(PreviewTunnelFrame::request(1, "POST", "/fs/write", {}));
    feed(PreviewTunnelFrame::data(1, std::string(WorkspaceTunnelHandler::maxBodyBytes, 'a')));
    EXPECT_TRUE(sink->of(1).empty());
    feed(PreviewTunnelFrame::data(1, "b"));
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(sink->of(1)[0].status, 413);
    EXPECT_EQ(sink->body(1), "request body too large");
    feed(PreviewTunnelFrame::end(1));  // the id is unknown now
    EXPECT_EQ(sink->of(1).size(), 3u);

    for (std::int64_t id = 100; id < 100 + static_cast<std::int64_t>(WorkspaceTunnelHandler::maxPending); ++id)
        feed(PreviewTunnelFrame::request(id, "POST", "/fs/list", {}));
    feed(PreviewTunnelFrame::request(200, "POST", "/fs/list", {}));
    ASSERT_TRUE(waitFor(200));
    EXPECT_EQ(sink->of(200)[0].status, 503);
    // Requests whose body stopped coming are dropped after a minute.
    clock.advance(WorkspaceTunnelHandler::pendingIdle + 1s);
    feed(PreviewTunnelFrame::request(201, "POST", "/fs/list", {}));
    feed(PreviewTunnelFrame::end(100));
    settle(io);
    EXPECT_TRUE(sink->of(100).empty());
    feed(PreviewTunnelFrame::end(201));
    ASSERT_TRUE(waitFor(201));
    EXPECT_EQ(sink->of(201)[0].status, 403);  // answered: an empty body is not sealed
}

TEST_F(TunnelFixture, SocketsWithoutTerminalsAreRefusedAndShutdownSilencesEverything) {
    feed(PreviewTunnelFrame::webSocketOpen(5, "/term/attach?id=a&cn=b", {}, {}));
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return !sink->of(5).empty(); }));
    EXPECT_EQ(sink->of(5)[0], PreviewTunnelFrame::webSocketClose(5, 1011, "not supported"));

    auto [path, query] = WorkspaceTunnelHandler::splitTarget("?a=%41%20b&a=2&flag&c=x+y");
    EXPECT_EQ(path, "/");
    EXPECT_EQ(query, (std::map<std::string, std::string>{{"a", "2"}, {"flag", ""}, {"c", "x+y"}}));
    EXPECT_EQ(WorkspaceTunnelHandler::splitTarget("/p?a=%4").second.size(), 0u);
    EXPECT_EQ(WorkspaceTunnelHandler::splitTarget("/p?a=%41").second.at("a"), "A");

    runAwaitable(io, handler->shutdown());
    feed(PreviewTunnelFrame::request(6, "GET", "/status", {}));
    settle(io);
    EXPECT_TRUE(sink->of(6).empty());
}

TEST(WorkspaceReplies, BodiesInPiecesAndStreamsThatFail) {
    boost::asio::io_context io;
    auto sink = std::make_shared<RecordingSink>();
    runAwaitable(io, deliverWorkspaceReply(WorkspaceHTTPResponse::json(std::string(600'000, 'j')), 1, sink));
    auto frames = sink->of(1);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[1].payload.size(), 262'144u);
    EXPECT_EQ(frames[3].payload.size(), 75'712u);
    EXPECT_EQ(frames[4].kind, Kind::end);

    runAwaitable(io, deliverWorkspaceReply(WorkspaceHTTPResponse::json(""), 2, sink));
    EXPECT_EQ(sink->of(2).size(), 2u);

    auto failing = [](WorkspaceHTTPResponse::StreamSend send) -> asio::awaitable<void> {
        const Bytes one(1, 1), two(1, 2);
        co_await send(SharedBytes::copyOf(one));
        co_await send(SharedBytes::copyOf(two));
        throw std::runtime_error("disk gone");
    };
    runAwaitable(io, deliverWorkspaceReply(WorkspaceHTTPResponse::stream(failing), 3, sink));
    frames = sink->of(3);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3], PreviewTunnelFrame::error(3, "workspace stream failed"));

    // A sink that refuses the head: nothing more, not even an end.
    sink->accepts = false;
    runAwaitable(io, deliverWorkspaceReply(WorkspaceHTTPResponse::text(413, "request body too large"), 4, sink));
    EXPECT_TRUE(sink->of(4).empty());
}

}  // namespace
}  // namespace wendro
