// A 64 MiB response through a preview tunnel (local server → forwarder → tunnel WebSocket → the
// relay's side of the tunnel, in C++, as the browser's request), beside the same bytes copied over
// one loopback socket.
#include "WendroAgentCore/Previews/PreviewTunnel.hpp"

#include "WendroConnectorKit/Network/EventLoopWebSocketTransport.hpp"
#include "WendroAgentCore/Previews/LocalHTTPForwarder.hpp"
#include "WendroAgentCore/Previews/PreviewRelayAPI.hpp"

#include "ProcessCPU.hpp"
#include "TunnelFarSide.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace wendro;

// User and system CPU seconds of this process (all threads: tid 0), or the run time of one of its threads.
double threadCPUSeconds(pid_t tid) {
    return tid == 0 ? bench::statCPUSeconds("/proc/self/stat") : bench::taskRunSeconds(::getpid(), tid);
}

// The thread that runs the process's network connections (the tunnel's WebSocket).
pid_t networkThread() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "wendro-net") return static_cast<pid_t>(std::stoi(task.path().filename().string()));
    }
    return -1;
}

double perGiB(double seconds, std::size_t bytes) { return seconds / (static_cast<double>(bytes) / (1 << 30)); }
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t bodyBytes = 64u << 20;

// Answers every connection with one response of bodyBytes, written in 256 KiB pieces.
class BlockingServer {
public:
    explicit BlockingServer(bool http) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), http_(http) {
        thread_ = std::thread([this] {
            tid_ = static_cast<pid_t>(::gettid());
            serve();
        });
    }
    ~BlockingServer() {
        stopping_ = true;
        boost::system::error_code ignored;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    // Its serving thread, for its CPU time (once it runs).
    pid_t thread() const {
        while (tid_ == 0) std::this_thread::yield();
        return tid_;
    }

private:
    void serve() {
        const std::string chunk(256 * 1024, 'x');
        while (!stopping_) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) break;
            if (http_) {
                asio::streambuf request;
                asio::read_until(socket, request, "\r\n\r\n", ec);
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                         std::to_string(bodyBytes) + "\r\nConnection: close\r\n\r\n";
                asio::write(socket, asio::buffer(head), ec);
            }
            for (std::size_t sent = 0; sent < bodyBytes && !ec; sent += chunk.size())
                asio::write(socket, asio::buffer(chunk), ec);
            socket.shutdown(tcp::socket::shutdown_send, ec);
        }
    }
    asio::io_context io_;
    tcp::acceptor acceptor_;
    bool http_;
    std::atomic<bool> stopping_ = false;
    std::atomic<pid_t> tid_ = 0;
    std::thread thread_;
};

// Reads everything a connection gives until it closes; the bytes read.
std::size_t drain(tcp::socket& socket) {
    std::vector<char> buffer(256 * 1024);
    std::size_t total = 0;
    boost::system::error_code ec;
    while (!ec) total += socket.read_some(asio::buffer(buffer), ec);
    return total;
}

void BM_RawLoopbackCopy(benchmark::State& state) {
    BlockingServer server(false);
    asio::io_context io;
    const double cpuBefore = threadCPUSeconds(0);
    for (auto _ : state) {
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())));
        if (drain(socket) != bodyBytes) state.SkipWithError("short copy");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodyBytes));
    // Both ends of the copy: the reference for the tunnel's share below.
    state.counters["cpu_s_per_GiB"] = perGiB(threadCPUSeconds(0) - cpuBefore, state.iterations() * bodyBytes);
}
BENCHMARK(BM_RawLoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<std::optional<PreviewTunnelEndpoint>> endpointOf(PreviewTunnelEndpoint endpoint) { co_return endpoint; }

// The browser's side of one response through the far side: its data frames counted as they
// arrive, the end awaited.
class CountedResponse final : public bench::TunnelExchange {
public:
    void frame(const PreviewTunnelFrame& head, std::span<const std::uint8_t> payload, bench::MessageBuffer&) override {
        std::lock_guard lock(mutex_);
        if (head.kind == PreviewTunnelFrame::Kind::data) bytes_ += payload.size();
        if (head.kind == PreviewTunnelFrame::Kind::response && head.status != 200) failed_ = true;
        if (head.kind == PreviewTunnelFrame::Kind::error) failed_ = true;
        ended_ = ended_ || head.kind == PreviewTunnelFrame::Kind::end || head.kind == PreviewTunnelFrame::Kind::error;
        changed_.notify_all();
    }
    void lost() override {
        std::lock_guard lock(mutex_);
        failed_ = ended_ = true;
        changed_.notify_all();
    }
    // The body's bytes, or nothing when it failed or did not end.
    std::optional<std::size_t> wait() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; }) || failed_) return std::nullopt;
        return bytes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t bytes_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

// The tunnel as the daemon runs it (its forwarder on one thread, its WebSocket on the network
// thread), connected to the relay's side of the tunnel in C++ (TunnelFarSide.hpp), which sends
// the browser's request and reads the response on a thread of its own: so the far side is not
// the limit. Counted per GiB: the CPU time of each of the tunnel's two threads, and of the far
// side's reader; and each one's busy share of the time, and the local server's.
void BM_TunnelResponse(benchmark::State& state) {
    BlockingServer local(true);
    bench::TunnelRelay far;
    const std::string id = "bench";
    const PreviewTunnelEndpoint endpoint{"ws://127.0.0.1:" + std::to_string(far.port()) + "/agent/previews/" + id + "/tunnel",
                                         {}};

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::atomic<pid_t> runnerTid = 0;
    std::thread runner([&io, &runnerTid] {
        runnerTid = static_cast<pid_t>(::gettid());
        io.run();
    });
    auto executor = io.get_executor();
    const int port = local.port();
    auto tunnel = PreviewTunnel::make(
        executor, id, std::chrono::system_clock::now() + std::chrono::hours(1), [endpoint] { return endpointOf(endpoint); },
        std::make_shared<EventLoopPreviewTunnelTransport>(EventLoopWebSocketTransport::previewTunnel()), systemClock(), {},
        [executor, port](std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
            return LocalHTTPForwarder::make(executor, port, std::move(sink));
        },
        {});
    tunnel->start();
    bench::FarTunnel& farTunnel = far.tunnel(id);
    for (int i = 0; i < 500 && !tunnel->isConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!tunnel->isConnected()) state.SkipWithError("the tunnel did not connect");

    const pid_t net = networkThread();
    const pid_t reader = farTunnel.readerThread();
    const double forwarderBefore = threadCPUSeconds(runnerTid);
    const double networkBefore = threadCPUSeconds(net);
    const double readerBefore = threadCPUSeconds(reader);
    const double localBefore = threadCPUSeconds(local.thread());
    const double loadBefore = bench::loadAverage();
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        CountedResponse response;
        const std::int64_t frameId = farTunnel.nextId();
        const bench::ExchangeScope scope(farTunnel, frameId);
        farTunnel.request(frameId, "GET", "/big", {{"Host", "relay"}}, {}, &response);
        const auto bytes = response.wait();
        if (!bytes || *bytes < bodyBytes) state.SkipWithError("short response");
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodyBytes));
    // And each apart: the busier one limits the rate.
    const std::size_t moved = state.iterations() * bodyBytes;
    const double forwarder = threadCPUSeconds(runnerTid) - forwarderBefore;
    const double network = threadCPUSeconds(net) - networkBefore;
    const double farReader = threadCPUSeconds(reader) - readerBefore;
    const double localServer = threadCPUSeconds(local.thread()) - localBefore;
    state.counters["tunnel_cpu_s_per_GiB"] = perGiB(forwarder + network, moved);
    state.counters["forwarder_cpu_s_per_GiB"] = perGiB(forwarder, moved);
    state.counters["network_cpu_s_per_GiB"] = perGiB(network, moved);
    state.counters["far_reader_cpu_s_per_GiB"] = perGiB(farReader, moved);
    state.counters["forwarder_busy"] = forwarder / wall;
    state.counters["network_busy"] = network / wall;
    state.counters["far_reader_busy"] = farReader / wall;
    state.counters["local_server_busy"] = localServer / wall;
    state.counters["load1"] = (loadBefore + bench::loadAverage()) / 2;

    std::promise<void> stopped;
    asio::co_spawn(io, tunnel->stop(), [&stopped](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
    work.reset();
    io.stop();
    runner.join();
}
BENCHMARK(BM_TunnelResponse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
