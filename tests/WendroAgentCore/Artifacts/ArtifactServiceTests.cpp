#include "WendroAgentCore/Artifacts/ArtifactService.hpp"

#include "WendroAgentCore/Relay/RelayAPIError.hpp"
#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"

#include "Support/RunAwaitable.hpp"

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
        ArtifactService::Uploader uploader = [error](std::string, Bytes, std::string) -> asio::awaitable<ArtifactUploadResponse> {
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

}  // namespace
}  // namespace wendro
