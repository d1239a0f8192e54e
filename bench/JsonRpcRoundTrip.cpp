// JSON-RPC request/response round trips between two JSON-RPC peers over a socketpair, beside a raw line
// echo over the same kind of socketpair: the raw echo is the floor that the peer's coding adds to.
#include "WendroConnectorKit/Transport/JSONRPCPeer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
using wendro::JSONRPCPeer;
using wendro::JSONValue;

namespace {

const JSONValue& sampleParams() {
    static const JSONValue params = JSONValue::parse(
        R"({"sessionId":"404ff425947c9ef60b4f7d622ac61226","update":{"sessionUpdate":"agent_message_chunk",)"
        R"("content":{"type":"text","text":"I'll help you with that. Let me start by reading some files."}}})");
    return params;
}

void writeAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

asio::awaitable<void> pump(asio::posix::stream_descriptor& pipe, std::shared_ptr<JSONRPCPeer> peer) {
    std::vector<char> buffer(65536);
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        co_await peer->receive(std::string_view(buffer.data(), n));
    }
}

// Answers every request with its params, on its own thread.
class EchoPeer {
public:
    explicit EchoPeer(int fd) : pipe_(io_, fd) {
        peer_ = JSONRPCPeer::create(io_.get_executor(), [fd](std::string text) {
            text += '\n';
            writeAll(fd, text);
        });
        peer_->setHandlers([](std::string, JSONValue params) -> asio::awaitable<JSONValue> { co_return params; }, {});
        asio::co_spawn(io_, pump(pipe_, peer_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoPeer() {
        asio::post(io_, [this] { pipe_.close(); });
        thread_.join();
    }

private:
    asio::io_context io_;
    asio::posix::stream_descriptor pipe_;
    std::shared_ptr<JSONRPCPeer> peer_;
    std::thread thread_;
};

asio::awaitable<void> requests(benchmark::State& state, std::shared_ptr<JSONRPCPeer> peer,
                               asio::posix::stream_descriptor& pipe) {
    for (auto _ : state) {
        JSONValue result = co_await peer->request("session/echo", sampleParams());
        benchmark::DoNotOptimize(result);
    }
    pipe.close();
}

void BM_JsonRpcRoundTrip(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    {
        EchoPeer echo(fds[1]);
        asio::io_context io;
        asio::posix::stream_descriptor pipe(io, fds[0]);
        int out = fds[0];
        auto peer = JSONRPCPeer::create(io.get_executor(), [out](std::string text) {
            text += '\n';
            writeAll(out, text);
        });
        asio::co_spawn(io, pump(pipe, peer), asio::detached);
        asio::co_spawn(io, requests(state, peer, pipe), asio::detached);
        io.run();
        ::shutdown(fds[1], SHUT_RDWR);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawLineEcho(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    std::string line = R"({"id":1,"jsonrpc":"2.0","method":"session/echo","params":)" + sampleParams().serialized() + "}\n";
    std::thread echo([fd = fds[1]] {
        char buffer[65536];
        std::string pending;
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(n));
            auto lf = pending.rfind('\n');
            if (lf == std::string::npos) continue;
            writeAll(fd, pending.substr(0, lf + 1));
            pending.erase(0, lf + 1);
        }
    });
    char buffer[65536];
    for (auto _ : state) {
        writeAll(fds[0], line);
        std::size_t got = 0;
        while (got < line.size()) {
            ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(buffer);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_RawLineEcho)->UseRealTime();
BENCHMARK(BM_JsonRpcRoundTrip)->UseRealTime();
BENCHMARK_MAIN();
