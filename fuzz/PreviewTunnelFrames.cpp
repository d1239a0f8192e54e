// Binary tunnel messages as the relay forwards them: each is decoded, must encode back to itself,
// and has its headers turned into a local request or a response the way the forwarder does; what
// would go to the local server must be one well-formed request head. The decoded frames then go in
// arrival order to each handler a tunnel has: the workspace's (never armed), a shared folder's (a
// temporary folder with a hidden file and links out of it, which must never be served) and the
// local forwarder's (at a port held closed, so every exchange fails after its body was gathered).
// The input is a run of messages, each after a 2-byte big-endian length.

#include "WendroProtocol/PreviewTunnelFrame.hpp"

#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroAgentCore/Previews/LocalHTTPForwarder.hpp"
#include "WendroAgentCore/Previews/PreviewHeaders.hpp"
#include "WendroAgentCore/Previews/StaticDirectoryOrigin.hpp"
#include "WendroAgentCore/Workspace/WorkspacePhone.hpp"
#include "WendroAgentCore/Workspace/WorkspaceTunnelHandler.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace wendro;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view hiddenMarker = "HIDDEN-FILE-CONTENT";
constexpr std::string_view outsideMarker = "OUTSIDE-FILE-CONTENT";

struct DroppingSink final : PreviewFrameSink {
    // Like the tunnel's sink: a frame that cannot be encoded is not sent, and nothing throws.
    boost::asio::awaitable<bool> send(PreviewTunnelFrame frame) override {
        try {
            (void)encodeTunnelFrame(frame);
        } catch (const PreviewTunnelFrameError&) {
            co_return false;
        }
        // Nothing hidden or outside the shared folder goes out.
        if (frame.payload.find(hiddenMarker) != std::string::npos || frame.payload.find(outsideMarker) != std::string::npos)
            std::abort();
        co_return true;
    }
};

// The shared folder: an index, a hidden file, and links that lead out of the folder.
struct SharedFolder {
    testsupport::TempFolder outside{"wendro-fuzz-outside"};
    testsupport::TempFolder folder{"wendro-fuzz-shared"};

    SharedFolder() {
        namespace fs = std::filesystem;
        std::ofstream(outside / "secret.txt") << outsideMarker;
        std::ofstream(folder / "index.html") << "<p>index</p>";
        std::ofstream(folder / "app.js") << "console.log(1)";
        std::ofstream(folder / ".env") << hiddenMarker;
        fs::create_directories(folder / "sub" / ".git");
        std::ofstream(folder / "sub" / "index.html") << "<p>sub</p>";
        std::ofstream(folder / "sub" / ".git" / "config") << hiddenMarker;
        fs::create_symlink(outside / "secret.txt", folder / "secret.txt");
        fs::create_symlink(outside.path(), folder / "out");
        fs::create_symlink("../..", folder / "sub" / "up");
    }
};

// A loopback port bound but not listening: connecting to it is refused, and nobody else can take it
// while this process holds it, so no fuzzed request reaches another program.
struct ClosedPort {
    int v4 = -1;
    int v6 = -1;
    std::int64_t port = 0;

    ClosedPort() {
        v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (v4 < 0 || ::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            std::abort();
        port = ntohs(a.sin_port);
        v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        b.sin6_port = a.sin_port;
        // Without IPv6 the forwarder's second address fails on its own.
        if (v6 >= 0) (void)::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
};

// RFC 9110 token characters.
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) == 0 && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// What a field value may hold without ending its line early.
bool isFieldValue(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

void requireHead(std::string_view method, const std::vector<std::pair<std::string, std::string>>& fields) {
    if (!isToken(method)) std::abort();
    for (const auto& [name, value] : fields)
        if (!isToken(name) || !isFieldValue(value)) std::abort();
}

void checkRoundTrip(const PreviewTunnelFrame& frame) {
    std::string again;
    try {
        again = encodeTunnelFrame(frame);
    } catch (const PreviewTunnelFrameError&) {
        // A header that grew past the limit on the way back (escapes): refused, not a fault.
        return;
    }
    if (!(decodeTunnelFrame(again) == frame)) std::abort();
}

void applyHeaderRules(const PreviewTunnelFrame& frame) {
    constexpr std::int64_t port = 5173;
    switch (frame.kind) {
    case PreviewTunnelFrame::Kind::request:
        (void)PreviewHeaderRules::expectsNoBody(frame.method, frame.headers);
        if (auto request = PreviewHeaderRules::makeLocalRequest(frame.method, frame.path, frame.headers, "", port)) {
            requireHead(request->method, request->fields);
            if (request->field("host") != "localhost:5173") std::abort();
        }
        (void)WorkspaceTunnelHandler::splitTarget(frame.path);
        break;
    case PreviewTunnelFrame::Kind::webSocketOpen: {
        requireHead("GET", PreviewHeaderRules::webSocketFields(frame.headers, port));
        const std::string offered = PreviewHeaderRules::webSocketProtocols(frame.protocols);
        if (!isFieldValue(offered)) std::abort();
        (void)WorkspaceTunnelHandler::splitTarget(frame.path);
        break;
    }
    case PreviewTunnelFrame::Kind::response:
        // A local server's answer comes in the same header form.
        (void)PreviewHeaderRules::responseHeaders(frame.headers, port);
        (void)PreviewHeaderRules::filterResponseHeaders(frame.headers, port);
        for (const auto& header : frame.headers) {
            (void)PreviewHeaderRules::splitSetCookie(header.value);
            (void)PreviewHeaderRules::rewriteLocation(header.value, port);
        }
        break;
    default: break;
    }
}

}  // namespace

// Undefined behaviour is a finding like a crash, not a line in the log.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<PreviewTunnelFrame> frames;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (input.size() >= 2) {
        const std::size_t length = (std::size_t(std::uint8_t(input[0])) << 8) | std::uint8_t(input[1]);
        input.remove_prefix(2);
        const std::string_view message = input.substr(0, length);
        input.remove_prefix(message.size());
        try {
            frames.push_back(decodeTunnelFrame(message));
        } catch (const PreviewTunnelFrameError&) {
            continue;
        }
        checkRoundTrip(frames.back());
        applyHeaderRules(frames.back());
    }
    if (frames.empty()) return 0;

    boost::asio::io_context io;
    ManualClock clock;
    clock.advance(10min);
    testsupport::WorkspacePhone phone;
    auto sealing = std::make_shared<RemoteControlSealing>(clock);
    sealing->update(phone.agentId, phone.key);
    // Never armed: nothing the frames reach changes a file.
    auto arm = std::make_shared<WorkspaceArm>(clock);
    WorkspaceEndpoints endpoints(WorkspaceEndpoints::Parts{
        .sealing = sealing,
        .arm = arm,
        .files = WorkspaceFiles([](const std::string&) {}),
        .uploads = std::make_shared<WorkspaceUploads>(io.get_executor(), clock),
        .git = WorkspaceGitMarks(WorkspaceGitMarks::defaultGitRun(), "/nonexistent-home"),
        .executor = std::make_shared<WorkspaceBlockingExecutor>(20s, 2, clock),
        .terminals = nullptr,
        .status = [] { return WorkspaceStatus{}; },
        .clock = &clock,
    });
    auto sink = std::make_shared<DroppingSink>();
    // Removed at exit, with the process's other statics.
    static SharedFolder shared;
    static ClosedPort closed;
    const std::vector<std::shared_ptr<PreviewTunnelHandler>> handlers = {
        WorkspaceTunnelHandler::make(io.get_executor(), sink, endpoints, clock),
        StaticDirectoryOrigin::make(io.get_executor(), shared.folder.str(), sink),
        LocalHTTPForwarder::make(io.get_executor(), closed.port, sink),
    };
    for (const auto& handler : handlers) {
        testsupport::runAwaitable(io, [&]() -> boost::asio::awaitable<void> {
            for (auto frame : frames) co_await handler->handle(std::move(frame));
            co_await handler->shutdown();
        }());
        testsupport::settle(io);
    }
    return 0;
}
