#include "WendroTools/ToolsClient.hpp"

#include "WendroProtocol/ToolsAPIReply.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroTools/ToolsError.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

// A real loopback HTTP server that answers every request with the scripted reply.
struct ToolsClientTest : ::testing::Test {
    boost::asio::io_context io;
    testsupport::TempFolder folder{"wendro-tools-client"};
    std::vector<LocalHookServer::Request> requests;
    LocalHookServer::Response reply = LocalHookServer::Response::json("{}");
    std::shared_ptr<LocalHookServer> server;
    std::uint16_t port = 0;

    void SetUp() override {
        LocalHookServer::Settings settings;
        settings.supportDirectory = folder.path();
        server = LocalHookServer::create(io.get_executor(), settings,
                                         [this](LocalHookServer::Request request) { return answer(this, std::move(request)); });
        port = server->start();
    }
    void TearDown() override {
        testsupport::runAwaitable(io, server->stop());
        // Lets the ended connections finish, so nothing is left suspended on the context.
        testsupport::runUntil(
            io, [this] { return server->openConnectionCount() == 0; }, std::chrono::seconds(5));
        testsupport::settle(io);
    }
    static boost::asio::awaitable<LocalHookServer::Reply> answer(ToolsClientTest* self, LocalHookServer::Request r) {
        self->requests.push_back(std::move(r));
        co_return LocalHookServer::Reply(self->reply);
    }
    ToolsClient client(const std::string& suffix = "") {
        return ToolsClient(ToolsEnvironment::fromEnvironment(
            {{"WENDRO_TOOLS_URL", "http://127.0.0.1:" + std::to_string(port) + suffix}, {"WENDRO_TASK_TOKEN", "tok"}}));
    }
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return testsupport::runAwaitable(io, std::move(work));
    }
    ToolsError failure(boost::asio::awaitable<std::vector<Artifact>> work) {
        try {
            run(std::move(work));
        } catch (const ToolsError& error) {
            return error;
        }
        ADD_FAILURE() << "succeeded";
        return ToolsError::timedOut();
    }
};

TEST_F(ToolsClientTest, RequestsCarryTheTokenAndOnlyThePresentFields) {
    reply = LocalHookServer::Response::json(
        R"({"artifact":{"id":"a1","kind":"image","title":"t","createdAt":"2026-12-27T03:00:00Z","extra":1}})");
    auto artifact = run(client("///").shareFile("/p/a.png", std::nullopt));
    EXPECT_EQ(artifact.id, "a1");
    EXPECT_EQ(artifact.kind, ArtifactKind::image);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/share/file");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"path":"/p/a.png"})");

    (void)run(client().shareLink("https://x", std::string()));
    EXPECT_EQ(requests[1].body, R"({"title":"","url":"https://x"})");
    SharePreviewRequest preview;
    preview.port = 5173;
    preview.command = "npm run dev";
    preview.cwd = "/w";
    preview.env = PreviewCommandEnvironment{"/bin"};
    (void)run(client().sharePreview(preview));
    EXPECT_EQ(requests[2].body, R"({"command":"npm run dev","cwd":"/w","env":{"PATH":"/bin"},"port":5173})");

    reply = LocalHookServer::Response::json(R"({"artifacts":[]})");
    EXPECT_TRUE(run(client("/base/").listShares()).empty());
    EXPECT_EQ(requests[3].path, "/base/v1/share/list");
    EXPECT_EQ(requests[3].body, "{}");
    reply = LocalHookServer::Response::json("[]");
    run(client().stopShare("p1"));
    EXPECT_EQ(requests[4].body, R"({"id":"p1"})");
}

TEST_F(ToolsClientTest, RefusalsAndOddRepliesBecomeClearErrors) {
    reply = LocalHookServer::Response{403, "application/json", R"({"error":"  不行  "})"};
    EXPECT_EQ(failure(client().listShares()), ToolsError::server(403, "不行"));
    EXPECT_EQ(failure(client().listShares()).englishPayload(), "不行") << "a daemon without English keeps its words";
    // The command line says the daemon's Chinese, the MCP server its English.
    reply = LocalHookServer::Response{404, "application/json", ToolsAPIReply::error("没有 x", "No x.")};
    const ToolsError refused = failure(client().listShares());
    EXPECT_EQ(refused.message(), "没有 x");
    EXPECT_EQ(refused.englishPayload(), "No x.");
    EXPECT_EQ(refused.englishMessage(), "Wendro refused the request: No x.");
    reply = LocalHookServer::Response{500, std::nullopt, ""};
    EXPECT_EQ(failure(client().listShares()).message(), "Wendro 返回 HTTP 500");
    EXPECT_EQ(failure(client().listShares()).englishPayload(), "Wendro answered HTTP 500");
    reply = LocalHookServer::Response{400, "application/json", R"({"error":7})"};
    EXPECT_EQ(failure(client().listShares()).message(), R"(Wendro 返回 HTTP 400：{"error":7})");
    reply = LocalHookServer::Response{502, "text/html", "<html>" + std::string(2000, 'x') + "</html>"};
    auto big = failure(client().listShares());
    EXPECT_EQ(big.message(), "Wendro 返回 HTTP 502：<html>" + std::string(294, 'x') + "…");
    EXPECT_EQ(big.exitCode(), 1);
    reply = LocalHookServer::Response{200, "text/plain", "ok"};
    EXPECT_EQ(failure(client().listShares()), ToolsError::invalidResponse("ok"));
    EXPECT_EQ(failure(client().listShares()).message(), "Wendro 返回了无法识别的响应：ok");
    reply = LocalHookServer::Response::json(R"({"artifacts":[{"id":"a","kind":"movie","title":"t","createdAt":"x"}]})");
    EXPECT_EQ(failure(client().listShares()).kind(), ToolsError::Case::invalidResponse);
    EXPECT_EQ(ToolsClient::bodyPreview(std::string(299, 'a') + "\xC3\xA9" + "zz"), std::string(299, 'a') + "\xEF\xBF\xBD…");

    testsupport::runAwaitable(io, server->stop());
    auto gone = failure(client().listShares());
    EXPECT_EQ(gone.kind(), ToolsError::Case::unreachable);
    EXPECT_TRUE(gone.message().starts_with("连不上 Wendro（")) << gone.message();
}

}  // namespace
}  // namespace wendro
