// The phone's workspace channel through the real `wendro daemon`: a streamed read of a file
// (512 MiB, made in the build folder and removed afterwards) through the workspace preview's
// tunnel, whose far side (the relay's end of the tunnel and the phone) is C++ on threads of its
// own (TunnelFarSide.hpp; the daemon's session and REST calls go on to the fixtures relay),
// beside the same file copied raw over one loopback socket and beside a raw loop doing the
// daemon's share of it (read, seal, mask, send); and keystroke echo round trips of a real shell
// in a terminal through the fixtures relay (tests/fixtures/relay, Node), one key at a time, and
// through the same far side in C++ while streamed reads go through its tunnel and while none do.
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/Sealing/Sealed.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroProtocol/Sealing/TerminalCipher.hpp"
#include "WendroProtocol/WorkspacePacket.hpp"
#include "WendroConnectorKit/Network/WebSocketClientFrame.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroHostKit/DaemonHarness.hpp"

#include "ProcessCPU.hpp"
#include "TestPeers.hpp"
#include "TunnelFarSide.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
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

// 512 MiB unless WENDRO_BENCH_FILE_MIB says otherwise: the daemon's CPU time is counted in ticks of 10 ms.
const std::size_t fileBytes =
    std::size_t(std::getenv("WENDRO_BENCH_FILE_MIB") ? std::atoi(std::getenv("WENDRO_BENCH_FILE_MIB")) : 512) << 20;

// Varied bytes beside this benchmark, removed when the benchmark ends.
struct BigFile {
    fs::path path;
    explicit BigFile(std::size_t bytes = fileBytes, const std::string& name = "bench-workspace-file.bin")
        : path(fs::read_symlink("/proc/self/exe").parent_path() / name) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < bytes / block.size(); ++i) {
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

// The phone's side of a streamed read, in C++ beside the far side of the tunnel: the workspace
// packets are taken out of the tunnel's data frames as they arrive (on the tunnel's reading
// thread) and each is opened at its index, with the remote-control key, on one of the phone's
// opener threads, as a phone opens them and with the host's own sealing code. Counted: the data
// bytes, and whether the end packet came.
class StreamedReadPhone final : public bench::TunnelExchange {
public:
    struct Result {
        std::size_t bytes = 0;
        bool ended = false;
        std::string failure;
    };

    StreamedReadPhone(const PairKey& key, std::string agentId, std::string channel, std::int64_t stamp, int openers)
        : key_(key.subkey(PairKey::Purpose::remoteControl)), agentId_(std::move(agentId)), channel_(std::move(channel)),
          stamp_(stamp) {
        for (int i = 0; i < openers; ++i) openers_.emplace_back([this] { open(); });
    }
    ~StreamedReadPhone() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& thread : openers_) thread.join();
    }

    std::vector<pid_t> openerThreads() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return openerTids_.size() == openers_.size(); });
        return openerTids_;
    }

    // Once the tunnel's end frame came and every packet was opened, or it failed.
    Result wait() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(120),
                               [&] { return !result_.failure.empty() || (tunnelEnded_ && queue_.empty() && opening_ == 0); }))
            result_.failure = "the read did not end";
        if (result_.failure.empty() && have_ != 0) result_.failure = "the stream ended inside a packet";
        return result_;
    }

    void frame(const PreviewTunnelFrame& head, std::span<const std::uint8_t> payload, bench::MessageBuffer& message) override {
        using Kind = PreviewTunnelFrame::Kind;
        switch (head.kind) {
        case Kind::response:
            for (const auto& header : head.headers)
                if (header.name == "content-type") streamed_ = header.value == "application/octet-stream";
            if (head.status != 200 || !streamed_) fail("answered " + std::to_string(head.status));
            return;
        case Kind::data:
            if (streamed_) deframe(payload, message);
            return;
        case Kind::end: {
            std::lock_guard lock(mutex_);
            tunnelEnded_ = true;
            changed_.notify_all();
            return;
        }
        case Kind::error: fail("tunnel error: " + head.message); return;
        default: return;
        }
    }
    void lost() override { fail("the tunnel closed"); }

private:
    struct Packet {
        std::int64_t index = 0;
        bench::MessageBuffer buffer;
        std::size_t at = 0;  // where the sealed packet begins in it
        std::size_t size = 0;
        std::uint8_t* data() const { return buffer.bytes.get() + at; }
    };
    static constexpr std::size_t packetRoom = WorkspacePacket::framedOverhead - 4 + WorkspacePacket::dataChunkBytes;
    static constexpr std::size_t mostQueued = 32;

    void fail(std::string why) {
        std::lock_guard lock(mutex_);
        if (result_.failure.empty()) result_.failure = std::move(why);
        changed_.notify_all();
    }

    // Each packet: a 4-byte big-endian length, then the sealed packet, gathered across data frames.
    // A packet that begins a message (as the host sends them) stays in that message's buffer,
    // which this takes over, and only what follows in the next messages is copied behind it.
    void deframe(std::span<const std::uint8_t> bytes, bench::MessageBuffer& message) {
        while (!bytes.empty()) {
            if (have_ < 4) {
                const std::size_t n = std::min(bytes.size(), 4 - have_);
                std::memcpy(length_ + have_, bytes.data(), n);
                const bool begins = have_ == 0 && n == 4;
                have_ += n;
                bytes = bytes.subspan(n);
                if (have_ < 4) return;
                current_.size = (std::size_t(length_[0]) << 24) | (std::size_t(length_[1]) << 16) |
                                (std::size_t(length_[2]) << 8) | length_[3];
                if (current_.size < Sealer::overhead + 1 || current_.size > packetRoom) return fail("a packet of a bad length");
                const std::size_t at = static_cast<std::size_t>(bytes.data() - message.bytes.get());
                if (begins && current_.size > bytes.size() && at + current_.size <= message.capacity) {
                    current_.buffer = std::exchange(message, takeBuffer(message.capacity));
                    current_.at = at;
                    have_ += bytes.size();
                    return;
                }
                current_.buffer = takeBuffer(packetRoom);
                current_.at = 0;
                continue;
            }
            const std::size_t n = std::min(bytes.size(), current_.size - (have_ - 4));
            std::memcpy(current_.data() + (have_ - 4), bytes.data(), n);
            have_ += n;
            bytes = bytes.subspan(n);
            if (have_ - 4 < current_.size) return;
            current_.index = next_++;
            have_ = 0;
            std::unique_lock lock(mutex_);
            // A phone that opens slower than the host sends holds the tunnel back, as its socket would.
            changed_.wait(lock, [&] { return queue_.size() < mostQueued || stopping_; });
            queue_.push_back(std::move(current_));
            current_ = {};
            changed_.notify_all();
        }
    }

    // A spare buffer of at least `capacity`, or a new one.
    bench::MessageBuffer takeBuffer(std::size_t capacity) {
        std::lock_guard lock(mutex_);
        for (auto it = spare_.begin(); it != spare_.end(); ++it)
            if (it->capacity >= capacity) {
                bench::MessageBuffer buffer = std::move(*it);
                spare_.erase(it);
                return buffer;
            }
        return {std::make_unique_for_overwrite<std::uint8_t[]>(capacity), capacity};
    }

    void open() {
        auto plain = std::make_unique_for_overwrite<std::uint8_t[]>(packetRoom);
        {
            std::lock_guard lock(mutex_);
            openerTids_.push_back(static_cast<pid_t>(::gettid()));
        }
        changed_.notify_all();
        for (;;) {
            Packet packet;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
                if (queue_.empty()) return;
                packet = std::move(queue_.front());
                queue_.pop_front();
                ++opening_;
                changed_.notify_all();
            }
            const ByteView envelope(packet.data(), packet.size);
            const std::size_t length = packet.size - Sealer::overhead;
            const std::string context = SealingContext::remoteControlStreamPacket(agentId_, channel_, stamp_, packet.index);
            const bool opened = envelope[0] == Sealer::version &&
                                Crypto::aes256gcmOpen(key_, envelope.subspan(1, Crypto::gcmNonceBytes), asBytes(context),
                                                      envelope.subspan(1 + Crypto::gcmNonceBytes, length),
                                                      envelope.last(Crypto::gcmTagBytes), plain.get());
            const auto kind = opened ? WorkspacePacket::kindFromRaw(plain[0]) : std::nullopt;
            std::lock_guard lock(mutex_);
            --opening_;
            spare_.push_back(std::move(packet.buffer));
            if (!kind) {
                if (result_.failure.empty()) result_.failure = "packet " + std::to_string(packet.index) + " did not open";
            } else if (*kind == WorkspacePacket::Kind::data) {
                result_.bytes += length - 1;
            } else if (*kind == WorkspacePacket::Kind::end) {
                result_.ended = true;
            }
            changed_.notify_all();
        }
    }

    const Crypto::Key32 key_;
    const std::string agentId_;
    const std::string channel_;
    const std::int64_t stamp_;
    // On the tunnel's reading thread only.
    bool streamed_ = false;
    std::uint8_t length_[4]{};
    std::size_t have_ = 0;  // of the current packet, its length field included
    Packet current_;
    std::int64_t next_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Packet> queue_;
    std::vector<bench::MessageBuffer> spare_;
    std::size_t opening_ = 0;
    bool tunnelEnded_ = false;
    bool stopping_ = false;
    Result result_;
    std::vector<pid_t> openerTids_;
    std::vector<std::thread> openers_;
};

// The answer to one request through the tunnel: its status and its body.
class ReplyExchange final : public bench::TunnelExchange {
public:
    void frame(const PreviewTunnelFrame& head, std::span<const std::uint8_t> payload, bench::MessageBuffer&) override {
        using Kind = PreviewTunnelFrame::Kind;
        std::lock_guard lock(mutex_);
        if (head.kind == Kind::response) status_ = head.status;
        if (head.kind == Kind::data) body_.append(payload.begin(), payload.end());
        if (head.kind == Kind::error) body_ = "tunnel error: " + head.message;
        if (head.kind == Kind::end || head.kind == Kind::error) done_ = true;
        changed_.notify_all();
    }
    void lost() override {
        std::lock_guard lock(mutex_);
        body_ = "the tunnel closed";
        done_ = true;
        changed_.notify_all();
    }
    std::string wait() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; })) throw std::runtime_error("no answer");
        if (status_ != 200) throw std::runtime_error("answered " + std::to_string(status_) + ": " + body_);
        return body_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int status_ = 0;
    std::string body_;
    bool done_ = false;
};

// A phone's terminal attached through the tunnel, its stream sealed and opened with the host's own
// cipher in the phone's role. A key's echo is timed where the phone's relay would see it: from the
// sealed key going into the tunnel to the sealed output carrying it coming out, on the tunnel's
// reading thread.
class TunnelTerminal final : public bench::TunnelExchange {
public:
    TunnelTerminal(bench::FarTunnel& tunnel, const PairKey& key, const std::string& agentId, const std::string& sessionId)
        : tunnel_(tunnel), id_(tunnel.nextId()),
          cipher_(TerminalCipher::make(key.subkey(PairKey::Purpose::remoteControl), agentId, sessionId,
                                       TerminalCipher::newToken(), TerminalCipher::Role::phone)) {
        tunnel_.openWebSocket(id_, "/term/attach?id=" + sessionId + "&cn=" + cipher_.clientNonce(), this);
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return replayed_ || !failure_.empty(); }))
            failure_ = "the terminal did not attach";
        if (!failure_.empty()) throw std::runtime_error(failure_);
        const Bytes resize = cipher_.seal(TerminalMessage::resize(200, 50));
        lock.unlock();
        tunnel_.message(id_, resize);
    }
    ~TunnelTerminal() override { tunnel_.forget(id_); }

    // Types `key` and waits for its echo: the microseconds at the tunnel.
    double type(char key) {
        std::unique_lock lock(mutex_);
        const Bytes sealed = cipher_.seal(TerminalMessage::input(Bytes{static_cast<std::uint8_t>(key)}));
        want_ = key;
        echoed_ = false;
        sentAt_ = std::chrono::steady_clock::now();
        tunnel_.message(id_, sealed);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return echoed_ || !failure_.empty(); }))
            failure_ = "no echo of a key";
        if (!failure_.empty()) throw std::runtime_error(failure_);
        return std::chrono::duration<double, std::micro>(echoedAt_ - sentAt_).count();
    }
    // Ctrl-U clears the typed line, and its redraw is let pass.
    void clearLine() {
        {
            std::lock_guard lock(mutex_);
            const Bytes sealed = cipher_.seal(TerminalMessage::input(Bytes{0x15}));
            tunnel_.message(id_, sealed);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

    void frame(const PreviewTunnelFrame& head, std::span<const std::uint8_t> payload, bench::MessageBuffer&) override {
        const auto arrived = std::chrono::steady_clock::now();
        using Kind = PreviewTunnelFrame::Kind;
        std::lock_guard lock(mutex_);
        if (head.kind == Kind::webSocketClose) failure_ = "the terminal closed: " + head.reason.value_or("");
        if (head.kind != Kind::webSocketMessage) return changed_.notify_all();
        try {
            if (!helloSeen_) {
                cipher_.acceptHello(ByteView(payload.data(), payload.size()));
                helloSeen_ = true;
                return;
            }
            const TerminalMessage message = cipher_.open(ByteView(payload.data(), payload.size()));
            if (std::holds_alternative<TerminalMessage::ReplayEnd>(message.value)) replayed_ = true;
            if (const auto* output = std::get_if<TerminalMessage::Output>(&message.value);
                output && want_ && std::find(output->bytes.begin(), output->bytes.end(), want_) != output->bytes.end()) {
                want_ = 0;
                echoed_ = true;
                echoedAt_ = arrived;
            }
        } catch (const std::exception& e) {
            failure_ = std::string("a terminal frame did not open: ") + e.what();
        }
        changed_.notify_all();
    }
    void lost() override {
        std::lock_guard lock(mutex_);
        failure_ = "the tunnel closed";
        changed_.notify_all();
    }

private:
    bench::FarTunnel& tunnel_;
    const std::int64_t id_;
    std::mutex mutex_;
    std::condition_variable changed_;
    TerminalCipher cipher_;  // under mutex_: sealing here, opening on the tunnel's thread
    bool helloSeen_ = false;
    bool replayed_ = false;
    char want_ = 0;
    bool echoed_ = false;
    std::chrono::steady_clock::time_point sentAt_, echoedAt_;
    std::string failure_;
};

// The real daemon paired with the fixtures relay and its phone, remote control on, its tunnels
// taken by the far side in C++ (every other connection is spliced to the fixtures relay): the
// phone in C++ reads through it with the key of the fixtures' phone. `executable`: another build's
// program, or this one's.
class FarSideDaemon {
public:
    explicit FarSideDaemon(const std::string& executable) : daemon_(options(far_, executable)) {
        far_.spliceTo(daemon_.relay().port());
        previewId_ = enableRemoteControl(daemon_);
        const json known = daemon_.relay().control({{"op", "phoneKey"}});
        key_ = PairKey::fromBase64URL(known.at("pairKey").get<std::string>());
        agentId_ = known.at("agentId").get<std::string>();
        if (!key_) throw std::runtime_error("the fixtures phone has no key: " + known.dump());
        channel_ = Base64URL::encode(Crypto::randomBytes(16));
        far_.tunnel(previewId_);
    }

    struct Read {
        double seconds = 0;    // from the request to the last packet opened
        double daemonCPU = 0;  // all its threads, user and system
        std::string busiest;   // the daemon's thread that ran longest, and how long
        double busiestSeconds = 0;
        std::map<std::string, double> threads;  // the daemon's run time by thread (name#tid-pid)
        double tunnelReader = 0;                // the far side's threads
        double openersMost = 0;
    };

    Read read(const std::string& path, std::size_t expectBytes) {
        bench::FarTunnel& tunnel = far_.tunnel(previewId_);
        const std::int64_t stamp = nextStamp();
        const std::string body = sealedRequest("/fs/read", {{"path", path}}, stamp);
        StreamedReadPhone phone(*key_, agentId_, channel_, stamp, openers);
        const std::vector<pid_t> openerTids = phone.openerThreads();
        const pid_t reader = tunnel.readerThread();
        const pid_t pid = daemon_.child().pid();
        const std::int64_t id = tunnel.nextId();
        const bench::ExchangeScope scope(tunnel, id);

        const auto threadsBefore = bench::threadTimes(pid);
        const double cpuBefore = bench::processCPUSeconds(pid);
        const double readerBefore = bench::taskRunSeconds(::getpid(), reader);
        const auto started = std::chrono::steady_clock::now();
        tunnel.request(id, "POST", "/fs/read", {{"content-type", "application/json"}}, body, &phone);
        const StreamedReadPhone::Result result = phone.wait();
        const auto finished = std::chrono::steady_clock::now();
        Read out;
        out.daemonCPU = bench::processCPUSeconds(pid) - cpuBefore;
        out.tunnelReader = bench::taskRunSeconds(::getpid(), reader) - readerBefore;
        for (pid_t tid : openerTids) out.openersMost = std::max(out.openersMost, bench::taskRunSeconds(::getpid(), tid));
        const auto threadsAfter = bench::threadTimes(pid);
        std::tie(out.busiest, out.busiestSeconds) = bench::busiestThread(threadsBefore, threadsAfter);
        for (const auto& [tid, time] : threadsAfter)
            if (auto earlier = threadsBefore.find(tid); earlier != threadsBefore.end())
                out.threads[time.name + "#" + std::to_string(tid - pid)] += time.seconds - earlier->second.seconds;
        out.seconds = std::chrono::duration<double>(finished - started).count();
        if (!result.failure.empty())
            throw std::runtime_error("the streamed read failed: " + result.failure + "\n" + daemon_.log());
        if (result.bytes != expectBytes || !result.ended)
            throw std::runtime_error("the streamed read gave " + std::to_string(result.bytes) + " bytes");
        return out;
    }

    static constexpr int openers = 3;

    // A sealed workspace request through the tunnel, and its opened reply.
    json post(const std::string& path, json payload) {
        bench::FarTunnel& tunnel = far_.tunnel(previewId_);
        const std::int64_t stamp = nextStamp();
        ReplyExchange reply;
        const std::int64_t id = tunnel.nextId();
        const bench::ExchangeScope scope(tunnel, id);
        tunnel.request(id, "POST", path, {{"content-type", "application/json"}}, sealedRequest(path, std::move(payload), stamp),
                       &reply);
        const json sealed = json::parse(reply.wait());
        const Sealer opener(*key_, PairKey::Purpose::remoteControl);
        const Bytes opened = opener.openText(Sealed{sealed.at("sealed").get<std::string>()},
                                             SealingContext::remoteControlResponse(agentId_, channel_, stamp));
        json answer = json::parse(std::string(opened.begin(), opened.end()));
        if (answer.contains("error")) throw std::runtime_error(path + ": " + answer.dump());
        return answer;
    }

    // A login shell in a new terminal, attached through the tunnel with its prompt up.
    std::unique_ptr<TunnelTerminal> terminal() {
        post("/arm", {{"on", true}});
        const std::string id = post("/term/create", {{"cwd", daemon_.home().string()}, {"cols", 200}, {"rows", 50}}).at("id");
        auto attached = std::make_unique<TunnelTerminal>(far_.tunnel(previewId_), *key_, agentId_, id);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the prompt is up once output has settled
        return attached;
    }

private:
    std::int64_t nextStamp() {
        lastStamp_ = std::max(
            lastStamp_ + 1,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        return lastStamp_;
    }
    std::string sealedRequest(const std::string& path, json payload, std::int64_t stamp) const {
        payload["p"] = path;
        payload["t"] = stamp;
        payload["c"] = channel_;
        const Sealer sealer(*key_, PairKey::Purpose::remoteControl);
        const std::string text = payload.dump();
        return json{{"sealed", Base64URL::encode(sealer.seal(asBytes(text), SealingContext::remoteControl(agentId_)))}}.dump();
    }

    static DaemonHarness::Options options(const bench::TunnelRelay& far, const std::string& executable) {
        DaemonHarness::Options options;
        options.environment["WENDRO_RELAY_URL"] = far.httpURL();
        options.executable = executable;
        return options;
    }

    bench::TunnelRelay far_;
    DaemonHarness daemon_;
    std::string previewId_;
    std::optional<PairKey> key_;
    std::string agentId_;
    std::string channel_;
    std::int64_t lastStamp_ = 0;
};

// min, median and max of `values` as counters behind `prefix`.
void countSpread(benchmark::State& state, const std::string& prefix, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    state.counters[prefix + "_min"] = values.front();
    state.counters[prefix + "_median"] = values[values.size() / 2];
    state.counters[prefix + "_max"] = values.back();
}

// Per thread (name#tid-pid, #0 the main thread) busy a tenth of the read or more: the median of
// its busy share of each read and of its CPU seconds per GiB.
struct ThreadFigures {
    std::vector<double> shares, perGiB;
};
std::string busyThreads(std::map<std::string, ThreadFigures>& threads) {
    std::string out;
    for (auto& [name, figures] : threads) {
        std::sort(figures.shares.begin(), figures.shares.end());
        std::sort(figures.perGiB.begin(), figures.perGiB.end());
        const double share = figures.shares[figures.shares.size() / 2];
        char text[96];
        std::snprintf(text, sizeof text, " %s %.0f%% %.3fs/GiB", name.c_str(), share * 100,
                      figures.perGiB[figures.perGiB.size() / 2]);
        if (share >= 0.1) out += text;
    }
    return out;
}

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

// The raw loop of BM_RawReadSealSend below, one pass over a file at a time, so that the streamed
// read can take turns with it.
class RawReadSealSend {
public:
    // The reading thread's CPU seconds in each step of one pass.
    struct Pass {
        double reading = 0, sealing = 0, masking = 0, sending = 0;
        double cpu() const { return reading + sealing + masking + sending; }
        Pass& operator+=(const Pass& other) {
            reading += other.reading;
            sealing += other.sealing;
            masking += other.masking;
            sending += other.sending;
            return *this;
        }
    };

    RawReadSealSend() { EVP_EncryptInit_ex(context_.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nullptr); }

    Pass pass(const BigFile& file) {
        Pass pass;
        tcp::socket socket = loopback_.connect();
        UniqueFd in(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
        std::size_t wrote = 0;
        for (double at = threadCPUSeconds();;) {
            const ssize_t n = ::read(in.get(), body_, chunk);
            const double read = threadCPUSeconds();
            pass.reading += read - at;
            if (n <= 0) break;
            int length = 0;
            EVP_EncryptInit_ex(context_.get(), nullptr, nullptr, nullptr, nonce_.data());
            EVP_EncryptUpdate(context_.get(), body_, &length, body_, static_cast<int>(n));
            EVP_EncryptFinal_ex(context_.get(), body_ + n, &length);
            EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_GET_TAG, 16, body_ + n);
            const double sealed = threadCPUSeconds();
            pass.sealing += sealed - read;
            WebSocketClientFrame::mask(std::span(body_, static_cast<std::size_t>(n) + 16), maskKey_, 0);
            const double masked = threadCPUSeconds();
            pass.masking += masked - sealed;
            asio::write(socket, asio::buffer(body_, static_cast<std::size_t>(n) + 16));
            at = threadCPUSeconds();
            pass.sending += at - masked;
            wrote += static_cast<std::size_t>(n) + 16;
        }
        if (loopback_.finish(socket) != wrote) throw std::runtime_error("short copy");
        return pass;
    }

private:
    static constexpr std::size_t chunk = 256 * 1024;
    DrainedLoopback loopback_;
    const std::array<std::uint8_t, 32> key_{1, 2, 3};
    const std::array<std::uint8_t, 12> nonce_{4, 5, 6};
    const WebSocketClientFrame::MaskKey maskKey_{7, 8, 9, 10};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context_{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
    std::unique_ptr<std::uint8_t[]> storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(chunk + 128);
    std::uint8_t* const body_ = storage_.get() + (64 - reinterpret_cast<std::uintptr_t>(storage_.get()) % 64);
};

// The phone's streamed read of the file through the real daemon, the phone and the relay's side
// of the tunnel in C++ on threads of their own (the tunnel's reader, three openers), timed from
// the request to the last packet opened. With WENDRO_BENCH_REFERENCE_DAEMON naming another
// build's program, a daemon of it is read beside this build's in the same run, the two in turn,
// read by read: the pairs' ratios of the daemons' CPU per GiB are the figure. Each round also
// runs the raw loop (RawReadSealSend) over the same file, right after the daemon's read, so the
// daemon's CPU per GiB stands beside its floor of the same moment (raw_ratio).
void BM_WorkspaceStreamedRead(benchmark::State& state) {
    BigFile file;
    const char* reference = std::getenv("WENDRO_BENCH_REFERENCE_DAEMON");
    FarSideDaemon today("");
    std::optional<FarSideDaemon> before;
    if (reference && *reference) before.emplace(reference);
    const double gib = static_cast<double>(fileBytes) / (1 << 30);
    today.read(file.path.string(), fileBytes);  // warm: the file in the page cache, the daemon's pools up
    if (before) before->read(file.path.string(), fileBytes);
    RawReadSealSend raw;
    raw.pass(file);
    std::vector<double> cpu, rate, ratio, referenceCPU, referenceRate, busiest, reader, readerCPU, openers, load, rawCPU,
        rawRatio;
    std::map<std::string, int> busiestNames;
    std::map<std::string, ThreadFigures> threadShares, referenceShares;
    for (auto _ : state) {
        load.push_back(bench::loadAverage());
        const FarSideDaemon::Read read = today.read(file.path.string(), fileBytes);
        state.SetIterationTime(read.seconds);
        cpu.push_back(read.daemonCPU / gib);
        rate.push_back(gib / read.seconds);
        busiest.push_back(read.busiestSeconds / read.seconds);
        ++busiestNames[read.busiest];
        for (const auto& [name, seconds] : read.threads) {
            threadShares[name].shares.push_back(seconds / read.seconds);
            threadShares[name].perGiB.push_back(seconds / gib);
        }
        reader.push_back(read.tunnelReader / read.seconds);
        readerCPU.push_back(read.tunnelReader / gib);
        openers.push_back(read.openersMost / read.seconds);
        const double rawSeconds = raw.pass(file).cpu();
        rawCPU.push_back(rawSeconds / gib);
        rawRatio.push_back(read.daemonCPU / rawSeconds);
        if (before) {
            const FarSideDaemon::Read then = before->read(file.path.string(), fileBytes);
            referenceCPU.push_back(then.daemonCPU / gib);
            referenceRate.push_back(gib / then.seconds);
            ratio.push_back(read.daemonCPU / then.daemonCPU);
            for (const auto& [name, seconds] : then.threads) {
                referenceShares[name].shares.push_back(seconds / then.seconds);
                referenceShares[name].perGiB.push_back(seconds / gib);
            }
        }
    }
    load.push_back(bench::loadAverage());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes));
    countSpread(state, "daemon_cpu_s_per_GiB", cpu);
    countSpread(state, "GiB_per_s", rate);
    countSpread(state, "raw_cpu_s_per_GiB", rawCPU);
    countSpread(state, "raw_ratio", rawRatio);
    // The daemon's busiest thread, the far side's reader and its busiest opener: busy for that
    // share of the read's time.
    countSpread(state, "daemon_busiest_thread_busy", busiest);
    countSpread(state, "far_reader_busy", reader);
    countSpread(state, "far_reader_cpu_s_per_GiB", readerCPU);
    countSpread(state, "far_opener_busy", openers);
    countSpread(state, "load1", load);
    std::string label = "busiest:";
    for (const auto& [name, count] : busiestNames) label += " " + name + "x" + std::to_string(count);
    label += "; threads:" + busyThreads(threadShares);
    if (before) label += "; reference threads:" + busyThreads(referenceShares);
    if (before) {
        countSpread(state, "reference_cpu_s_per_GiB", referenceCPU);
        countSpread(state, "reference_GiB_per_s", referenceRate);
        countSpread(state, "cpu_ratio", ratio);
    }
    state.SetLabel(label);
}
// WENDRO_BENCH_PAIRS reads (or pairs of reads) instead of 5.
BENCHMARK(BM_WorkspaceStreamedRead)
    ->UseManualTime()
    ->Iterations(std::getenv("WENDRO_BENCH_PAIRS") ? std::atoi(std::getenv("WENDRO_BENCH_PAIRS")) : 5)
    ->Unit(benchmark::kMillisecond);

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
    RawReadSealSend raw;
    RawReadSealSend::Pass total;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        total += raw.pass(file);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes));
    const double gib = static_cast<double>(state.iterations() * fileBytes) / (1 << 30);
    state.counters["cpu_s_per_GiB"] = total.cpu() / gib;
    state.counters["read_s_per_GiB"] = total.reading / gib;
    state.counters["seal_s_per_GiB"] = total.sealing / gib;
    state.counters["mask_s_per_GiB"] = total.masking / gib;
    state.counters["send_s_per_GiB"] = total.sending / gib;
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

// Keystroke echo of a real shell at the daemon (TunnelTerminal: from the sealed key going into the
// tunnel to its sealed echo coming out) through the tunnel's far side in C++, each key typed 30 ms
// after the previous echo (past the terminal's 20 ms output coalescing, as a typist's keys come):
// while nothing else runs, and while streamed reads of 256 MiB go through the same tunnel one
// after another (only keys typed and echoed during a read count). With
// WENDRO_BENCH_REFERENCE_DAEMON, the same for a daemon of that program, in turn with this build's.
void BM_TerminalEchoWhileReading(benchmark::State& state) {
    constexpr std::size_t readBytes = std::size_t(256) << 20;
    constexpr std::size_t keysPerRound = 40;
    BigFile file(readBytes, "bench-workspace-echo.bin");
    struct Side {
        std::string prefix;
        std::unique_ptr<FarSideDaemon> daemon;
        std::unique_ptr<TunnelTerminal> terminal;
        std::vector<double> quiet, reading;
        int typed = 0;
        double type() {
            if (++typed % 150 == 0) terminal->clearLine();
            const double micros = terminal->type(static_cast<char>('a' + typed % 26));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return micros;
        }
    };
    std::vector<Side> sides;
    sides.push_back({"", std::make_unique<FarSideDaemon>(""), nullptr, {}, {}, 0});
    if (const char* reference = std::getenv("WENDRO_BENCH_REFERENCE_DAEMON"); reference && *reference)
        sides.push_back({"reference_", std::make_unique<FarSideDaemon>(reference), nullptr, {}, {}, 0});
    for (auto& side : sides) {
        side.daemon->read(file.path.string(), readBytes);  // warm: the file in the page cache
        side.terminal = side.daemon->terminal();
    }
    std::vector<double> load;
    int reads = 0;
    for (auto _ : state) {
        load.push_back(bench::loadAverage());
        for (auto& side : sides) {
            for (std::size_t i = 0; i < keysPerRound; ++i) side.quiet.push_back(side.type());
            for (const std::size_t until = side.reading.size() + keysPerRound; side.reading.size() < until;) {
                std::atomic<bool> reading = true;
                std::string failure;
                std::thread reader([&] {
                    try {
                        side.daemon->read(file.path.string(), readBytes);
                    } catch (const std::exception& e) {
                        failure = e.what();
                    }
                    reading = false;
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the read under way
                while (reading) {
                    const double micros = side.type();
                    if (reading) side.reading.push_back(micros);
                }
                reader.join();
                if (!failure.empty()) throw std::runtime_error(failure);
                ++reads;
            }
        }
    }
    load.push_back(bench::loadAverage());
    for (auto& side : sides) {
        countPercentiles(state, side.prefix + "quiet_", side.quiet);
        countPercentiles(state, side.prefix + "reading_", side.reading);
    }
    state.counters["reads"] = reads;
    countSpread(state, "load1", load);
}
BENCHMARK(BM_TerminalEchoWhileReading)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return wendro::bench::mainWithTestPeers(argc, argv); }
