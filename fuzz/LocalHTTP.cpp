// What a local peer sends the loopback HTTP server (Claude's hook scripts, the agents' tool calls
// to the tool API): one request read the way the server reads a connection, cut into the pieces a
// socket may give. The first byte picks the body limit (the hook server's or the tool API's), how
// the bytes are cut and whether the peer ends its side after the last piece.

#include "WendroConnectorKit/Transport/HookTransport.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

using namespace wendro;

namespace {

// The tool API's body limit.
constexpr std::size_t toolBodyLimit = 65'536;

class PiecesTransport final : public HookTransport {
public:
    PiecesTransport(std::string_view bytes, std::size_t piece, bool endsWithLast)
        : bytes_(bytes), piece_(piece), endsWithLast_(endsWithLast) {}

    boost::asio::awaitable<HookReceivedChunk> receiveChunk() override {
        HookReceivedChunk chunk;
        const std::size_t n = std::min(piece_, bytes_.size());
        chunk.data = std::string(bytes_.substr(0, n));
        bytes_.remove_prefix(n);
        chunk.isComplete = bytes_.empty() && endsWithLast_;
        co_return chunk;
    }
    boost::asio::awaitable<void> sendFinal(std::string) override { co_return; }
    void watchForDisconnect(std::function<void()>) override {}
    void cancel() override {}

private:
    std::string_view bytes_;
    std::size_t piece_;
    bool endsWithLast_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static boost::asio::io_context& io = *new boost::asio::io_context;
    const std::uint8_t selector = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool toolAPI = selector & 1;
    const bool endsWithLast = selector & 2;
    const std::size_t piece = (selector >> 2) == 0 ? bytes.size() + 1 : (selector >> 2);
    const std::size_t limit = toolAPI ? toolBodyLimit : LocalHookServer::defaultMaxBodyBytes;

    PiecesTransport transport(bytes, piece, endsWithLast);
    std::optional<LocalHookServer::Request> request;
    try {
        request = testsupport::runAwaitable(io, LocalHookServer::readRequest(transport, limit));
    } catch (const LocalHookServer::BadRequest& refused) {
        (void)LocalHookServer::Response::text(refused.status, refused.message).serialized();
        return 0;
    }
    // What the server hands its handlers.
    if (request->method != "POST" || request->body.size() > limit) std::abort();
    if (request->path != request->target.substr(0, request->target.find('?'))) std::abort();
    (void)request->bodyText();
    (void)request->header("authorization");
    return 0;
}
