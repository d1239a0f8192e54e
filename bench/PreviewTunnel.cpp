// A 64 MiB response through a preview tunnel (local server → forwarder → tunnel WebSocket → the
// fixtures relay → a browser socket), beside the same bytes copied over one loopback socket.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ProcessCPU.hpp"
#include "TestPeers.hpp"

#include "WendroAgentCore/FakeRelay.hpp"
#include "WendroAgentCore/Previews/LocalHTTPForwarder.hpp"
#include "WendroAgentCore/Previews/PreviewRelayAPI.hpp"
#include "WendroAgentCore/Previews/PreviewTunnel.hpp"
#include "WendroConnectorKit/Network/EventLoopWebSocketTransport.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace wendro;

// User and system CPU seconds of one thread of this process (all threads: tid 0), from /proc.
double threadCPUSeconds(pid_t tid) {
    return bench::statCPUSeconds(tid == 0 ? "/proc/self/stat" : "/proc/self/task/" + std::to_string(tid) + "/stat");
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
        thread_ = std::thread([this] { serve(); });
    }
    ~BlockingServer() {
        stopping_ = true;
        boost::system::error_code ignored;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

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
            for (std::size_t sent = 0; sent < bodyBytes && !ec; sent += chunk.size()) asio::write(socket, asio::buffer(chunk), ec);
            socket.shutdown(tcp::socket::shutdown_send, ec);
        }
    }
    asio::io_context io_;
    tcp::acceptor acceptor_;
    bool http_;
    std::atomic<bool> stopping_ = false;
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

asio::awaitable<std::optional<PreviewTunnelEndpoint>> endpointOf(const RelayPreviewAPI* api, std::string id, RelayCredentials credentials) {
    co_return api->tunnelEndpoint(id, credentials);
}

// With relayThreads:1 the fixtures relay reads the tunnel on a thread of its own (`tunnelReader`)
// and the browser reaches the preview through its public side's worker, so that no one Node thread
// carries the whole response; with 0, its one main thread does it all.
void BM_TunnelResponse(benchmark::State& state) {
    BlockingServer local(true);
    testing::FakeRelay relay;
    const bool relayThreads = state.range(0) != 0;
    int browserPort = relay.port();
    if (relayThreads) {
        relay.control({{"op", "config"}, {"tunnelReader", true}});
        browserPort = relay.control({{"op", "publicSide"}}).at("port").get<int>();
    }
    UncachedURLSession session(UncachedURLSession::makeConfiguration());
    RelayPreviewAPI api(session, std::chrono::seconds(15));
    RelayCredentials credentials;
    credentials.relayURL = *URL::parse(relay.httpURL());
    credentials.agentId = "bench";
    credentials.agentToken = "bench";

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::atomic<pid_t> runnerTid = 0;
    std::thread runner([&io, &runnerTid] {
        runnerTid = static_cast<pid_t>(::gettid());
        io.run();
    });
    std::promise<PreviewCreateResponse> created;
    asio::co_spawn(io, api.create(std::nullopt, credentials), [&created](std::exception_ptr e, PreviewCreateResponse r) {
        if (e) created.set_exception(e);
        else created.set_value(std::move(r));
    });
    const std::string id = created.get_future().get().previewId;
    auto executor = io.get_executor();
    const int port = local.port();
    auto tunnel = PreviewTunnel::make(
        executor, id, std::chrono::system_clock::now() + std::chrono::hours(1),
        [&api, id, credentials] { return endpointOf(&api, id, credentials); },
        std::make_shared<EventLoopPreviewTunnelTransport>(EventLoopWebSocketTransport::previewTunnel()), systemClock(), {},
        [executor, port](std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
            return LocalHTTPForwarder::make(executor, port, std::move(sink));
        },
        {});
    tunnel->start();
    for (int i = 0; i < 500 && !tunnel->isConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!tunnel->isConnected()) state.SkipWithError("the tunnel did not connect");

    // The tunnel's own share, as the daemon would spend it: the thread of its forwarder and the
    // network thread of its WebSocket.
    const pid_t net = networkThread();
    const double forwarderBefore = threadCPUSeconds(runnerTid);
    const double networkBefore = threadCPUSeconds(net);
    asio::io_context client;
    const std::string request = "GET /p/" + id + "/big HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";
    for (auto _ : state) {
        tcp::socket socket(client);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(browserPort)));
        asio::write(socket, asio::buffer(request));
        if (drain(socket) < bodyBytes) state.SkipWithError("short response");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodyBytes));
    // And each apart: the busier one limits the rate.
    const double forwarder = perGiB(threadCPUSeconds(runnerTid) - forwarderBefore, state.iterations() * bodyBytes);
    const double network = perGiB(threadCPUSeconds(net) - networkBefore, state.iterations() * bodyBytes);
    state.counters["tunnel_cpu_s_per_GiB"] = forwarder + network;
    state.counters["forwarder_cpu_s_per_GiB"] = forwarder;
    state.counters["network_cpu_s_per_GiB"] = network;

    std::promise<void> stopped;
    asio::co_spawn(io, tunnel->stop(), [&stopped](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
    work.reset();
    io.stop();
    runner.join();
}
BENCHMARK(BM_TunnelResponse)->ArgName("relayThreads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return wendro::bench::mainWithTestPeers(argc, argv); }
