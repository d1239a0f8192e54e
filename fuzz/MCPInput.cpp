// What an agent writes to `wendro mcp` on its standard input: JSON-RPC lines, each handled by the
// real server. Its tools reach a service that answers at once with an artifact made from what it
// was asked, so the tools' argument checks and the texts of their results run too. The first
// byte says whether there is a service at all (outside a task there is none).

#include "WendroTools/MCPServer.hpp"
#include "WendroTools/ToolsClient.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

using namespace wendro;
namespace asio = boost::asio;

namespace {

class AnsweringService final : public ToolsService {
public:
    asio::awaitable<Artifact> shareFile(std::string path, std::optional<std::string> title) override {
        co_return artifact(ArtifactKind::file, title.value_or(path));
    }
    asio::awaitable<Artifact> shareLink(std::string url, std::optional<std::string> title) override {
        Artifact made = artifact(ArtifactKind::link, title.value_or(url));
        made.url = url;
        co_return made;
    }
    asio::awaitable<Artifact> sharePreview(SharePreviewRequest request) override {
        Artifact made = artifact(ArtifactKind::preview, request.title.value_or(request.command.value_or("")));
        made.port = request.port;
        co_return made;
    }
    asio::awaitable<void> stopShare(std::string) override { co_return; }
    asio::awaitable<std::vector<Artifact>> listShares() override {
        co_return std::vector<Artifact>{artifact(ArtifactKind::file, "a"), artifact(ArtifactKind::link, "b")};
    }

private:
    static Artifact artifact(ArtifactKind kind, std::string title) {
        Artifact made;
        made.id = "art-1";
        made.kind = kind;
        made.title = std::move(title);
        made.createdAt = "2026-01-01T00:00:00Z";
        made.expiresAt = "2026-01-08T00:00:00Z";
        return made;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    asio::io_context io;
    MCPServer server;
    server.version = "1.0.0";
    if (data[0] & 1) server.service = std::make_shared<AnsweringService>();
    server.local = LocalContext{"/home/user/project", "/home/user", "/usr/bin:/bin"};
    server.cliPath = "/usr/bin/wendro";
    server.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600)); };
    server.log = [](const std::string&) {};

    // Standard input as lines, the way the command reads it.
    auto lines = std::make_shared<Channel<std::string>>(Channel<std::string>::unbounded);
    while (!input.empty()) {
        const auto end = input.find('\n');
        std::string line(input.substr(0, end));
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->send(std::move(line));
    }
    lines->close();
    testsupport::runAwaitable(io, server.run(lines, [](const std::string& reply) {
        // Every reply is one JSON line.
        if (reply.find('\n') != std::string::npos) std::abort();
    }));
    return 0;
}
