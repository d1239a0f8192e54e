// The phone's workspace channel through the real `wendro daemon` and the fixtures relay on
// loopback (tests/fixtures/relay, Node with the test peers): a streamed read of a 256 MiB file
// through the workspace preview's tunnel, beside the same file copied raw over one loopback
// socket and beside a raw loop doing the daemon's share of it (read, seal, mask, send); and
// keystroke echo round trips of a real shell in a terminal, one key at a time.
// The file is made in the build folder and removed afterwards.
#include <benchmark/benchmark.h>

#include "TestPeers.hpp"

#include "ProcessCPU.hpp"
#include "WendroConnectorKit/Network/WebSocketClientFrame.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroHostKit/DaemonHarness.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>

namespace {

using namespace wendro;
using wendro::testing::DaemonHarness;
using bench::threadCPUSeconds;
using nlohmann::json;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// 256 MiB unless WENDRO_BENCH_FILE_MIB says otherwise.
const std::size_t fileBytes = std::size_t(std::getenv("WENDRO_BENCH_FILE_MIB") ? std::atoi(std::getenv("WENDRO_BENCH_FILE_MIB")) : 256) << 20;

// Varied bytes beside this benchmark, removed when the benchmark ends.
struct BigFile {
    fs::path path = fs::read_symlink("/proc/self/exe").parent_path() / "bench-workspace-file.bin";
    BigFile() {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < fileBytes / block.size(); ++i) {
            for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i * 131 + j * 7) % 251);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ~BigFile() { fs::remove(path); }
};

// The daemon paired with the relay's phone and remote control on; the workspace preview's id.
std::string enableRemoteControl(DaemonHarness& daemon) {
    daemon.pairPhone();
    json result = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
    if (result.value("ok", false) != true) throw std::runtime_error("remote control refused: " + result.dump());
    return result.at("artifactId").get<std::string>();
}

json workspace(DaemonHarness& daemon, const std::string& previewId, const std::string& path, json body, json extra = {}) {
    json r = {{"op", "workspace"}, {"previewId", previewId}, {"path", path}, {"body", std::move(body)}};
    if (extra.is_object()) r.update(extra);
    json answer;
    try {
        answer = daemon.relay().control(std::move(r));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) + "\n" + daemon.log());
    }
    if (answer.value("status", 0) != 200 || answer.contains("error")) throw std::runtime_error(answer.dump());
    return answer;
}

// The phone's read of the file, every packet opened (and so authenticated) as it arrives, timed at
// the relay from the request to the end of the reply. The phone runs on a thread of its own, the
// relay's public side for it on another, and the relay reads the tunnel on a third
// (`tunnelReader`), so that no one Node thread carries it all.
void BM_WorkspaceStreamedRead(benchmark::State& state) {
    BigFile file;
    DaemonHarness daemon;
    daemon.relay().control({{"op", "config"}, {"tunnelReader", true}});
    const std::string previewId = enableRemoteControl(daemon);
    const double cpuBefore = bench::processCPUSeconds(daemon.child().pid());
    for (auto _ : state) {
        json answer = workspace(daemon, previewId, "/fs/read", {{"path", file.path.string()}}, {{"digest", "bytes"}, {"apart", true}});
        if (answer.at("stream").at("bytes").get<std::size_t>() != fileBytes) throw std::runtime_error(answer.dump());
        state.SetIterationTime(answer.at("micros").get<double>() / 1e6);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes));
    // The daemon's own share: its CPU time (user and system, all its threads) per file read and per GiB.
    const double daemonCPU = bench::processCPUSeconds(daemon.child().pid()) - cpuBefore;
    state.counters["daemon_cpu_ms_per_read"] = daemonCPU * 1000 / static_cast<double>(state.iterations());
    state.counters["daemon_cpu_s_per_GiB"] = daemonCPU / (static_cast<double>(state.iterations() * fileBytes) / (1 << 30));
}
BENCHMARK(BM_WorkspaceStreamedRead)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A loopback socket whose far end a thread of its own reads to its end, counting the bytes: one
// connection per iteration of the raw references below.
class DrainedLoopback {
public:
    tcp::socket connect() {
        drained_ = 0;
        reader_ = std::thread([this] {
            tcp::socket socket(io_);
            acceptor_.accept(socket);
            std::vector<char> buffer(256 * 1024);
            boost::system::error_code ec;
            while (!ec) drained_ += socket.read_some(asio::buffer(buffer), ec);
        });
        tcp::socket socket(io_);
        socket.connect(acceptor_.local_endpoint());
        return socket;
    }
    // Ends the sending side and waits for the reader; gives the bytes it read.
    std::size_t finish(tcp::socket& socket) {
        socket.shutdown(tcp::socket::shutdown_send);
        reader_.join();
        return drained_;
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread reader_;
    std::size_t drained_ = 0;
};

// The same file read and written to one loopback socket, drained on the other end.
void BM_RawLoopbackFileCopy(benchmark::State& state) {
    BigFile file;
    DrainedLoopback loopback;
    const double cpuBefore = bench::processCPUSeconds(::getpid());
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        tcp::socket socket = loopback.connect();
        std::ifstream in(file.path, std::ios::binary);
        std::vector<char> buffer(256 * 1024);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            asio::write(socket, asio::buffer(buffer.data(), static_cast<std::size_t>(in.gcount())));
        if (loopback.finish(socket) != fileBytes) throw std::runtime_error("short copy");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes));
    // Both ends of the copy, the reference for the daemon's share above.
    state.counters["cpu_s_per_GiB"] = (bench::processCPUSeconds(::getpid()) - cpuBefore) /
                                      (static_cast<double>(state.iterations() * fileBytes) / (1 << 30));
}
BENCHMARK(BM_RawLoopbackFileCopy)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// What the daemon's part of the streamed read costs at the least, on this computer: the same file
// read in 256 KiB chunks into a buffer whose chunk begins a cache line, each chunk sealed where it
// lies with AES-256-GCM (the key set once, as the sealer keeps it), masked as a WebSocket client
// masks a frame, and written to one loopback socket that another thread drains. Counted apart:
// the CPU time of the reading thread in its reads, its sealing, its masking and its sends (which
// also run the loopback's receiving work, as the daemon's sends do).
void BM_RawReadSealSend(benchmark::State& state) {
    BigFile file;
    DrainedLoopback loopback;
    constexpr std::size_t chunk = 256 * 1024;
    const std::array<std::uint8_t, 32> key{1, 2, 3};
    const std::array<std::uint8_t, 12> nonce{4, 5, 6};
    const WebSocketClientFrame::MaskKey maskKey{7, 8, 9, 10};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(chunk + 128);
    std::uint8_t* const body = storage.get() + (64 - reinterpret_cast<std::uintptr_t>(storage.get()) % 64);
    double reading = 0, sealing = 0, masking = 0, sending = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        tcp::socket socket = loopback.connect();
        UniqueFd in(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
        std::size_t wrote = 0;
        for (double at = threadCPUSeconds();;) {
            const ssize_t n = ::read(in.get(), body, chunk);
            const double read = threadCPUSeconds();
            reading += read - at;
            if (n <= 0) break;
            int length = 0;
            EVP_EncryptInit_ex(context.get(), nullptr, nullptr, nullptr, nonce.data());
            EVP_EncryptUpdate(context.get(), body, &length, body, static_cast<int>(n));
            EVP_EncryptFinal_ex(context.get(), body + n, &length);
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, body + n);
            const double sealed = threadCPUSeconds();
            sealing += sealed - read;
            WebSocketClientFrame::mask(std::span(body, static_cast<std::size_t>(n) + 16), maskKey, 0);
            const double masked = threadCPUSeconds();
            masking += masked - sealed;
            asio::write(socket, asio::buffer(body, static_cast<std::size_t>(n) + 16));
            at = threadCPUSeconds();
            sending += at - masked;
            wrote += static_cast<std::size_t>(n) + 16;
        }
        if (loopback.finish(socket) != wrote) throw std::runtime_error("short copy");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes));
    const double gib = static_cast<double>(state.iterations() * fileBytes) / (1 << 30);
    state.counters["cpu_s_per_GiB"] = (reading + sealing + masking + sending) / gib;
    state.counters["read_s_per_GiB"] = reading / gib;
    state.counters["seal_s_per_GiB"] = sealing / gib;
    state.counters["mask_s_per_GiB"] = masking / gib;
    state.counters["send_s_per_GiB"] = sending / gib;
}
BENCHMARK(BM_RawReadSealSend)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The median, 90th and 99th percentiles and the largest of `micros`, as counters behind `prefix`.
void countPercentiles(benchmark::State& state, const std::string& prefix, std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    state.counters[prefix + "median_us"] = micros[micros.size() / 2];
    state.counters[prefix + "p90_us"] = micros[micros.size() * 9 / 10];
    state.counters[prefix + "p99_us"] = micros[micros.size() * 99 / 100];
    state.counters[prefix + "max_us"] = micros.back();
}

// A real login shell in a terminal: 1,000 keys typed one at a time by the relay's phone, each
// after the previous one's echo arrived (and the argument's milliseconds later). Timed twice: at the
// relay's tunnel toward the daemon, from the sealed input going in to the sealed output carrying
// the key coming out (the daemon, its terminal and the shell: `daemon_*`), and at the phone, from
// before it seals the key to after it opened the echo (`phone_*`).
void BM_TerminalKeystrokeEcho(benchmark::State& state) {
    DaemonHarness daemon;
    const std::string previewId = enableRemoteControl(daemon);
    workspace(daemon, previewId, "/arm", {{"on", true}});
    const std::string id = workspace(daemon, previewId, "/term/create",
                                     {{"cwd", daemon.home().string()}, {"cols", 200}, {"rows", 50}})
                               .at("opened")
                               .at("id");
    json attached = daemon.relay().control({{"op", "termAttach"}, {"previewId", previewId}, {"sessionId", id}});
    if (attached.value("attached", false) != true) throw std::runtime_error(attached.dump());
    daemon.waitUntil([&] {
        for (const auto& e : daemon.relay().events("terminal"))
            if (e["message"].contains("replayEnd")) return true;
        return false;
    });
    // The shell's prompt is up once output has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state) {
        // In rounds of 200, each well inside the relay helper's wait for a reply.
        std::vector<double> phone, host;
        for (int round = 0; round < 5; ++round) {
            json answer = daemon.relay().control({{"op", "termEcho"}, {"count", 200}, {"gapMs", state.range(0)}});
            for (const auto& m : answer.at("micros")) phone.push_back(m.get<double>());
            for (const auto& m : answer.at("hostMicros")) host.push_back(m.get<double>());
            daemon.relay().control({{"op", "termSend"}, {"text", "\x15"}});  // Ctrl-U clears the typed line
            // The next round's first key comes at the same pace after the line's redraw.
            std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
        }
        countPercentiles(state, "daemon_", std::move(host));
        countPercentiles(state, "phone_", std::move(phone));
    }
}
// Back to back (each key sent the moment the previous echo arrived), and at a typist's 50 ms pace.
BENCHMARK(BM_TerminalKeystrokeEcho)->Arg(0)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return wendro::bench::mainWithTestPeers(argc, argv); }
