#include "WendroAgentCore/Artifacts/ArtifactService.hpp"

#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"
#include "WendroAgentCore/Relay/RelayAPIError.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

TEST(ArtifactService, FileTitlesKeepOrGainTheFilesExtension) {
    using S = ArtifactService;
    EXPECT_EQ(S::fileTitle(std::string("Report"), "/p/r.pdf"), "Report.pdf");
    EXPECT_EQ(S::fileTitle(std::string("  Report.PDF "), "/p/r.pdf"), "Report.PDF");
    EXPECT_EQ(S::fileTitle(std::string("page.htm"), "/p/index.html"), "page.htm");  // same content type
    EXPECT_EQ(S::fileTitle(std::nullopt, "/p/notes.txt"), "notes.txt");
    EXPECT_EQ(S::fileTitle(std::string("  "), "/p/notes.txt"), "notes.txt");
    EXPECT_EQ(S::fileTitle(std::string("x"), "/p/archive.tar-gz"), "x");
    EXPECT_EQ(S::fileTitle(std::string("x"), "/p/a.abcdefghijklmnopq"), "x");
    const std::string longName = std::string(86, 'n') + ".pdf";
    EXPECT_EQ(S::fileTitle(std::nullopt, "/p/" + longName), std::string(76, 'n') + ".pdf");
    const std::string wide = std::string(30, 'a') + "\u6587\u6587";  // user-perceived characters, not bytes
    EXPECT_EQ(S::fileTitle(wide, "/p/x.md"), wide + ".md");
}

TEST(ArtifactService, LoopbackLinksAndRelayFailures) {
    for (const char* host : {"localhost", "LocalHost", "dev.localhost", "[::1]", "::1", "0.0.0.0", "127.8.9.1"})
        EXPECT_TRUE(ArtifactService::isLoopbackHost(host)) << host;
    for (const char* host : {"192.168.1.2", "example.com", "localhost.example.com", "10.0.0.1"})
        EXPECT_FALSE(ArtifactService::isLoopbackHost(host)) << host;

    boost::asio::io_context io;
    auto failWith = [&](std::exception_ptr error) {
        ArtifactService::Uploader uploader = [error](std::string, Bytes,
                                                     std::string) -> asio::awaitable<ArtifactUploadResponse> {
            return [](std::exception_ptr e) -> asio::awaitable<ArtifactUploadResponse> {
                std::rethrow_exception(e);
                co_return ArtifactUploadResponse{};
            }(error);
        };
        try {
            testsupport::runAwaitable(io, ArtifactService::upload(uploader, "id", Bytes{1}, "image/png"));
        } catch (const ArtifactServiceError& e) {
            return std::pair(e.status, e.message);
        }
        return std::pair(0, std::string());
    };
    using P = std::pair<int, std::string>;
    EXPECT_EQ(failWith(std::make_exception_ptr(RelayAPIError(403, "no"))),
              P(502, "Relay 拒绝了本机的凭据：配对可能已被撤销，请在电脑上重新配对"));
    EXPECT_EQ(failWith(std::make_exception_ptr(RelayAPIError(409, ""))), P(502, "产物 id 冲突，请重试一次"));
    EXPECT_EQ(failWith(std::make_exception_ptr(RelayAPIError(413, ""))), P(502, "文件超过 Relay 的 10 MiB 上限"));
    EXPECT_EQ(failWith(std::make_exception_ptr(RelayAPIError(413, "too big"))), P(502, "too big"));
    EXPECT_EQ(failWith(std::make_exception_ptr(RelayAPIError(429, ""))),
              P(502, "上传太频繁（Relay 限速每小时 120 次），请稍后再试"));
    EXPECT_EQ(failWith(std::make_exception_ptr(RelayAPIError(0, "no key"))), P(502, "上传到 Relay 失败（HTTP 0）"));
    EXPECT_EQ(failWith(std::make_exception_ptr(ProtocolIncompatibilityError(ProtocolIncompatibility::relayOutdated))),
              P(502, "Relay 版本太旧，低于这版 Wendro 的要求，请先升级 Relay"));
    const std::string notPaired(RelayUploader::notPairedMessage);
    EXPECT_EQ(failWith(std::make_exception_ptr(ArtifactServiceError(notPaired, 503))), P(503, notPaired));
    EXPECT_EQ(failWith(std::make_exception_ptr(std::runtime_error("boom"))), P(502, "上传到 Relay 失败：boom"));
}

// A folder or a local address is refused with what the agent can do instead: a host with previews
// points to share_preview, this host (none) to a screenshot sent as a file.
TEST(ArtifactService, RefusalsPointToWhatTheHostOffers) {
    boost::asio::io_context io;
    ManualClock clock;
    testsupport::TempFolder folder;
    auto refusalOf = [&](const AgentToolOffer& offer, bool link) {
        ArtifactService::Dependencies d;
        TaskStore::Configuration c;
        c.connectors = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders());
        d.store = TaskStore::make(io.get_executor(), clock, std::move(c));
        d.uploader = [](std::string, Bytes, std::string) -> asio::awaitable<ArtifactUploadResponse> {
            throw std::logic_error("nothing is uploaded");
        };
        d.pool = std::make_shared<BlockingPool>(1);
        d.offer = offer;
        ArtifactService service(std::move(d));
        try {
            if (link) {
                testsupport::runAwaitable(io, service.shareLink("t", "http://localhost:3000", std::nullopt));
            } else {
                testsupport::runAwaitable(io, service.shareFile("t", folder.path().string(), std::nullopt));
            }
        } catch (const ArtifactServiceError& error) {
            EXPECT_EQ(error.status, 400);
            return error.message;
        }
        return std::string("not refused");
    };
    const std::string path = folder.path().string();
    const AgentToolOffer previews = AgentToolOffer::of(HostIdentity::macOS());
    EXPECT_EQ(refusalOf(previews, false), path + " 是目录。要把静态网页给手机看，请用 share_preview 的 directory");
    EXPECT_EQ(refusalOf(previews, true),
              "localhost 是这台电脑自己的地址，手机打不开。本机网页请用 share_preview（port 或 directory）");
    EXPECT_EQ(ArtifactService::previewsRefusal(previews), "预览功能尚未启用");

    const AgentToolOffer here = AgentToolOffer::of(HostIdentity::linux());
    const std::string screenshot =
        "这台电脑不能分享网页预览：要给手机看页面，请截图，再用 share（MCP 工具 share_file）把截图发过去";
    EXPECT_EQ(refusalOf(here, false), path + " 是目录，只能分享单个文件：请分享目录里的文件；网页请截图后分享截图");
    EXPECT_EQ(refusalOf(here, true), "localhost 是这台电脑自己的地址，手机打不开。" + screenshot);
    EXPECT_EQ(ArtifactService::previewsRefusal(here), screenshot);
}

}  // namespace
}  // namespace wendro
