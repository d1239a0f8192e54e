// The real `wendro daemon` (next to this benchmark in the build folder) in a temporary HOME:
// its resident memory and CPU when idle, unpaired and with a relay session; admin request round
// trips; and sealed phone commands in at the fixtures relay (tests/fixtures/relay, Node with the
// test peers installed) to their sealed results out, timed at the relay.
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroHostKit/Admin/AdminSocket.hpp"

#include "ProcessCPU.hpp"
#include "TestPeers.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

using namespace wendro;
namespace fs = std::filesystem;

// The daemons alive now, so that no way out of this program leaves one behind: an uncaught
// exception or a signal ends each by its pid. Plain slots, read from a signal handler.
std::array<std::atomic<pid_t>, 8> liveDaemons{};

void endLiveDaemons() {
    for (auto& slot : liveDaemons)
        if (const pid_t pid = slot.exchange(0); pid > 0) ::kill(pid, SIGKILL);
}

void noteLiveDaemon(pid_t pid, bool alive) {
    for (auto& slot : liveDaemons) {
        pid_t expected = alive ? 0 : pid;
        if (slot.compare_exchange_strong(expected, alive ? pid : 0)) return;
    }
}

[[maybe_unused]] const bool daemonsEndWithUs = [] {
    static const std::terminate_handler previous = std::set_terminate([] {
        endLiveDaemons();
        if (previous) previous();
        std::abort();
    });
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = [](int received) {
            endLiveDaemons();
            ::signal(received, SIG_DFL);
            ::raise(received);
        };
        ::sigaction(signal, &action, nullptr);
    }
    return true;
}();

// A benchmark's failure is reported as its error, and the destructors end its daemon and relay.
template <class Body>
void guarded(benchmark::State& state, Body body) {
    try {
        body();
    } catch (const std::exception& e) {
        static std::string message;
        message = e.what();
        state.SkipWithError(message.c_str());
    }
}

// tests/fixtures/relay/relay.mjs over its line protocol: control requests in, events out.
struct BenchRelay {
    ChildProcess child;
    std::string buffered;
    std::vector<nlohmann::json> events;
    int port = 0;

    BenchRelay() {
        if (auto missing = bench::missingTestPeers()) throw std::runtime_error(*missing);
        SpawnOptions options;
        options.executable = "node";
        options.arguments = {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/relay/relay.mjs"};
        options.stdinMode = ChildStdio::pipe();
        options.stdoutMode = ChildStdio::pipe();
        child = PlatformProcess::spawn(options);
        port = next().at("port").get<int>();
    }
    ~BenchRelay() {
        child.stdinPipe.reset();  // the relay ends when its input closes
        child.wait();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    nlohmann::json next() {
        for (;;) {
            if (auto end = buffered.find('\n'); end != std::string::npos) {
                auto line = nlohmann::json::parse(buffered.substr(0, end));
                buffered.erase(0, end + 1);
                if (!line.contains("reply")) events.push_back(line);
                return line;
            }
            char chunk[65536];
            const ssize_t n = ::read(child.stdoutPipe.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the relay ended");
            buffered.append(chunk, static_cast<std::size_t>(n));
        }
    }
    nlohmann::json control(const nlohmann::json& request) {
        const std::string line = request.dump() + "\n";
        if (::write(child.stdinPipe.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("cannot write to the relay");
        for (;;) {
            auto answer = next();
            if (!answer.contains("reply")) continue;
            if (!answer.value("ok", false)) throw std::runtime_error("the relay refused: " + answer.dump());
            return answer;
        }
    }
    // Reads events until one satisfies `done`.
    void waitFor(const std::function<bool(const nlohmann::json&)>& done) {
        for (const auto& event : events)
            if (done(event)) return;
        while (true)
            if (auto line = next(); !line.contains("reply") && done(line)) return;
    }
    std::size_t count(const std::string& name) const {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [&](const nlohmann::json& e) { return e.value("event", "") == name; }));
    }
};

std::string queryItem(const std::string& link, const std::string& name) {
    const auto start = link.find(name + "=", link.find('?'));
    if (start == std::string::npos) return {};
    const auto end = link.find('&', start);
    return link.substr(start + name.size() + 1, end == std::string::npos ? std::string::npos : end - start - name.size() - 1);
}

std::map<std::string, long> threadSwitches(pid_t pid);

struct BenchDaemon {
    fs::path root;
    ChildProcess child;
    std::string socket;
    // The daemon's log, read as it comes so that the daemon never blocks on it.
    std::thread logReader;
    std::mutex logMutex;
    std::condition_variable logChanged;
    std::string log;
    bool logEnded = false;

    explicit BenchDaemon(std::optional<std::string> relayURL = std::nullopt) {
        // TMPDIR=/dev/shm keeps the disk's flushes out of the figures.
        std::string name = (fs::temp_directory_path() / "wendro-bench-XXXXXX").string();
        if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
        root = name;
        fs::create_directories(root / "home");
        SpawnOptions options;
        options.executable = (fs::read_symlink("/proc/self/exe").parent_path() / "wendro").string();
        options.arguments = {"daemon"};
        options.environment = std::map<std::string, std::string>{{"HOME", (root / "home").string()},
                                                                 {"XDG_CONFIG_HOME", (root / "cfg").string()},
                                                                 {"XDG_DATA_HOME", (root / "data").string()},
                                                                 {"XDG_RUNTIME_DIR", (root / "run").string()},
                                                                 {"PATH", "/usr/bin:/bin"}};
        if (relayURL) (*options.environment)["WENDRO_RELAY_URL"] = *relayURL;
        // Allocator settings under test reach the daemon.
        for (char** variable = environ; *variable; ++variable) {
            const std::string entry(*variable);
            const auto equals = entry.find('=');
            if (equals != std::string::npos && (entry.starts_with("MIMALLOC_") || entry.starts_with("MALLOC_")))
                (*options.environment)[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        options.stdinMode = ChildStdio::null();
        options.stdoutMode = ChildStdio::null();
        options.stderrMode = ChildStdio::pipe();
        socket = (root / "run/wendro/admin.sock").string();
        try {
            child = PlatformProcess::spawn(options);
        } catch (...) {
            fs::remove_all(root);
            throw;
        }
        noteLiveDaemon(child.pid(), true);
        logReader = std::thread([this] { readLog(); });
        // Started once it says so: the admin socket answers before the host is ready to pair.
        std::unique_lock lock(logMutex);
        const bool started = logChanged.wait_for(lock, std::chrono::seconds(60), [&] {
            return log.find("INFO: 已启动：") != std::string::npos || logEnded;
        }) && log.find("INFO: 已启动：") != std::string::npos;
        if (!started) {
            const std::string text = log;
            lock.unlock();
            end(SIGKILL);  // no destructor runs after a throw from here
            throw std::runtime_error("the daemon did not start:\n" + text);
        }
    }
    ~BenchDaemon() { end(SIGTERM); }

    void end(int signal) {
        if (child.running()) child.signal(signal);
        child.wait();
        noteLiveDaemon(child.pid(), false);
        if (logReader.joinable()) logReader.join();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void readLog() {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(child.stderrPipe.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(logMutex);
            if (n <= 0) {
                logEnded = true;
                logChanged.notify_all();
                return;
            }
            log.append(chunk, static_cast<std::size_t>(n));
            if (log.size() > (1u << 20)) log.erase(0, log.size() - (1u << 19));  // the newest half
            logChanged.notify_all();
        }
    }
    std::string logText() {
        std::lock_guard lock(logMutex);
        return log;
    }

    // Pairs the relay's phone: the admin pair request, then the phone's hello answering the
    // offer in the link; returns once the phone opened its first snapshot.
    void pair(BenchRelay& relay) {
        auto answer = AdminClient::send(AdminRequest::make(AdminRequest::Kind::pair), socket, 10);
        if (!answer.ok || !answer.pairing)
            throw std::runtime_error("no pairing offer: " + answer.error.value_or("?") + "\n" + logText());
        const std::string link = answer.pairing->link;
        relay.waitFor([](const nlohmann::json& e) { return e.value("event", "") == "connected"; });
        relay.control({{"op", "pair"}, {"agentId", queryItem(link, "agent")}, {"pairId", "pair-1"}});
        relay.control(
            {{"op", "hello"}, {"keyEnvelope", true}, {"offerPublicKey", queryItem(link, "pk")}, {"pairId", "pair-1"}});
        relay.waitFor([](const nlohmann::json& e) {
            return e.value("event", "") == "phoneEvent" && e.contains("opened") && e["opened"].value("kind", "") == "snapshot";
        });
    }

    std::string procFile(const std::string& name) const { return "/proc/" + std::to_string(child.pid()) + "/" + name; }
    // A "Key: <n> kB" line of a /proc file, in MiB.
    double kBField(const std::string& file, const std::string& key) const {
        std::ifstream in(procFile(file));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
        return 0;
    }
    double residentMiB() const { return kBField("status", "VmRSS"); }
    // The daemon's share of the pages it maps, and the pages only it holds.
    double proportionalMiB() const { return kBField("smaps_rollup", "Pss"); }
    double privateMiB() const { return kBField("smaps_rollup", "Private_Clean") + kBField("smaps_rollup", "Private_Dirty"); }
    std::size_t threads() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(procFile("task")), fs::directory_iterator()));
    }
    std::map<std::string, long> switches() const { return threadSwitches(child.pid()); }
    static long wakeUps(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
        long total = 0;
        for (const auto& [task, count] : after) {
            auto found = before.find(task);
            const long woke = count - (found == before.end() ? 0 : found->second);
            if (woke > 0) std::fprintf(stderr, "  %-24s %ld wake-ups\n", task.c_str(), woke);
            total += woke;
        }
        return total;
    }
    // Resident kB by mapped file ("[anon]" for anonymous memory), largest first, on stderr.
    void printResidentByMapping() const {
        std::map<std::string, long> resident;
        std::ifstream smaps(procFile("smaps"));
        std::string mapping = "[anon]";
        for (std::string line; std::getline(smaps, line);) {
            if (line.starts_with("Rss:")) {
                resident[mapping] += std::stol(line.substr(4));
            } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
                std::istringstream fields(line);
                std::string range, perms, offset, device, inode, path;
                fields >> range >> perms >> offset >> device >> inode >> path;
                mapping = path.empty() ? "[anon]" : fs::path(path).filename().string();
            }
        }
        std::vector<std::pair<long, std::string>> order;
        for (const auto& [name, kB] : resident) order.emplace_back(kB, name);
        std::sort(order.rbegin(), order.rend());
        for (std::size_t i = 0; i < order.size() && i < 16; ++i)
            std::fprintf(stderr, "  %6ld kB %s\n", order[i].first, order[i].second.c_str());
    }
    // CPU time of every thread now alive, from the scheduler's nanosecond accounting.
    double threadCpuSeconds() const {
        double total = 0;
        for (const auto& task : fs::directory_iterator(procFile("task"))) {
            std::ifstream stat(task.path() / "schedstat");
            double nanos = 0;
            if (stat >> nanos) total += nanos / 1e9;
        }
        return total;
    }
    double cpuSeconds() const { return bench::processCPUSeconds(child.pid()); }
};

// Context switches of every thread of a process so far, by "<thread name> <tid>": each is a wake-up.
std::map<std::string, long> threadSwitches(pid_t pid) {
    std::map<std::string, long> out;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string name;
        long total = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stol(line.substr(line.find(':') + 1));
        }
        out[name + " " + task.path().filename().string()] = total;
    }
    return out;
}

long switchesSince(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
    long total = 0;
    for (const auto& [task, count] : after) {
        auto found = before.find(task);
        total += std::max(0L, count - (found == before.end() ? 0 : found->second));
    }
    return total;
}

// The reference beside the daemon in the same window: an idle tmux server with one session on a
// socket of its own (none when tmux is not installed).
struct IdleTmux {
    IdleTmux() {
        socket = (fs::temp_directory_path() / ("wendro-bench-tmux-" + std::to_string(::getpid()))).string();
        if (std::system(("tmux -f /dev/null -S '" + socket + "' new-session -d 'sleep 100000' 2>/dev/null").c_str()) != 0)
            return;
        if (std::FILE* out = ::popen(("tmux -S '" + socket + "' display -p '#{pid}'").c_str(), "r")) {
            if (std::fscanf(out, "%d", &pid) != 1) pid = 0;
            ::pclose(out);
        }
    }
    ~IdleTmux() {
        if (std::system(("tmux -S '" + socket + "' kill-server 2>/dev/null").c_str()) != 0) {
        }
        std::error_code ignored;
        fs::remove(socket, ignored);
    }
    std::string socket;
    pid_t pid = 0;
};

// A second reference, an idle sshd session, started by whoever runs the benchmark:
// WENDRO_BENCH_SSHD_PIDS lists its processes (the listener and the session's), counted together.
std::vector<pid_t> sshdPids() {
    std::vector<pid_t> pids;
    if (const char* listed = std::getenv("WENDRO_BENCH_SSHD_PIDS")) {
        std::istringstream words(listed);
        for (pid_t pid = 0; words >> pid;) pids.push_back(pid);
    }
    return pids;
}

long switchesOf(const std::vector<pid_t>& pids) {
    long total = 0;
    for (const pid_t pid : pids)
        for (const auto& [task, count] : threadSwitches(pid)) total += count;
    return total;
}

double idleSeconds() {
    return std::getenv("WENDRO_BENCH_IDLE_SECONDS") ? std::atof(std::getenv("WENDRO_BENCH_IDLE_SECONDS")) : 60;
}

// One idle window: CPU, wake-ups and memory at its end.
// WENDRO_BENCH_STRACE=<file>: strace follows the daemon's threads through the window, to see
// what each wake-up does (the counters then include strace's own stops).
void measureIdle(benchmark::State& state, const BenchDaemon& daemon) {
    std::optional<ChildProcess> tracer;
    if (const char* trace = std::getenv("WENDRO_BENCH_STRACE")) {
        SpawnOptions options;
        options.executable = "strace";
        options.arguments = {"-f", "-tt", "-o", trace, "-p", std::to_string(daemon.child.pid())};
        tracer = PlatformProcess::spawn(options);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    IdleTmux tmux;
    const auto tmuxSwitched = threadSwitches(tmux.pid);
    const auto sshd = sshdPids();
    const long sshdSwitched = switchesOf(sshd);
    const double before = daemon.cpuSeconds();
    const auto switched = daemon.switches();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds()));
    if (tmux.pid > 0)
        state.counters["tmux_wakeups"] = static_cast<double>(switchesSince(tmuxSwitched, threadSwitches(tmux.pid)));
    if (!sshd.empty()) state.counters["sshd_wakeups"] = static_cast<double>(switchesOf(sshd) - sshdSwitched);
    if (tracer) {
        tracer->signal(SIGINT);
        tracer->wait();
    }
    state.counters["cpu_ms"] = (daemon.cpuSeconds() - before) * 1000;
    state.counters["wakeups"] = static_cast<double>(BenchDaemon::wakeUps(switched, daemon.switches()));
    state.counters["wakeups_per_min"] = state.counters["wakeups"] * 60 / idleSeconds();
    state.counters["rss_MiB"] = daemon.residentMiB();
    state.counters["pss_MiB"] = daemon.proportionalMiB();
    state.counters["private_MiB"] = daemon.privateMiB();
    state.counters["threads"] = static_cast<double>(daemon.threads());
    if (std::getenv("WENDRO_BENCH_SMAPS")) daemon.printResidentByMapping();
}

void BM_IdleDaemon(benchmark::State& state) {
    guarded(state, [&] {
        BenchDaemon daemon;
        for (auto _ : state) measureIdle(state, daemon);
    });
}
BENCHMARK(BM_IdleDaemon)->Iterations(1)->Unit(benchmark::kSecond);

// Paired, with its session to the relay: the relay's pings are counted beside the wake-ups.
void BM_IdleDaemonWithRelaySession(benchmark::State& state) {
    guarded(state, [&] {
        BenchRelay relay;
        BenchDaemon daemon(relay.url());
        daemon.pair(relay);
        for (auto _ : state) {
            relay.control({{"op", "config"}});  // everything the relay saw so far is read
            const auto pings = relay.count("ping");
            measureIdle(state, daemon);
            relay.control({{"op", "config"}});
            state.counters["relay_pings"] = static_cast<double>(relay.count("ping") - pings);
        }
    });
}
BENCHMARK(BM_IdleDaemonWithRelaySession)->Iterations(1)->Unit(benchmark::kSecond);

// The reference for the durable command: the two writes each one makes, done by hand on the same
// file system, `count` times: an append with its fdatasync, then a replace (a new file, its fsync,
// the rename, the folder's fsync). Median microseconds of the pair.
double durableWritesMedianMicros(const fs::path& folder, int count) {
    const std::string log = (folder / "reference.log").string();
    const std::string target = (folder / "reference.json").string();
    const std::string temporary = target + ".tmp";
    const std::string record(96, 'r');
    const std::string document(1024, 'd');
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (logFd < 0 || folderFd < 0) throw std::runtime_error("cannot open the reference files in " + folder.string());
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        bool ok = ::write(logFd, record.data(), record.size()) == static_cast<ssize_t>(record.size()) &&
                  ::fdatasync(logFd) == 0;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ok = ok && fd >= 0 && ::write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size()) &&
             ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0 && ::fsync(folderFd) == 0;
        if (!ok) throw std::runtime_error("a reference write failed in " + folder.string());
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(logFd);
    ::close(folderFd);
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
}

// setConnectorEnabled sealed by the phone, delivered by the relay, answered by the daemon with
// its sealed result: from the relay's send to the arrival of the result frame, one command at a
// time. Reports the median and the 90th percentile, and beside them the same two durable writes
// done by hand in the daemon's folder right after.
void BM_SealedCommandRoundTrip(benchmark::State& state) {
    guarded(state, [&] {
        BenchRelay relay;
        BenchDaemon daemon(relay.url());
        daemon.pair(relay);
        const int commands = std::getenv("WENDRO_BENCH_COMMANDS") ? std::atoi(std::getenv("WENDRO_BENCH_COMMANDS")) : 400;
        for (auto _ : state) {
            nlohmann::json list = nlohmann::json::array();
            for (int i = 0; i < commands; ++i)
                list.push_back({{"kind", "setConnectorEnabled"},
                                {"setConnectorEnabled", {{"connector", "codex"}, {"enabled", i % 2 == 1}}}});
            const double cpuBefore = daemon.threadCpuSeconds();
            auto answer = relay.control({{"op", "timedCommands"}, {"commands", list}});
            if (answer.contains("error")) throw std::runtime_error(answer.dump());
            // The daemon's own CPU time per command: what the round trip costs apart from waiting.
            state.counters["daemon_cpu_us"] = (daemon.threadCpuSeconds() - cpuBefore) * 1e6 / commands;
            auto micros = answer.at("micros").get<std::vector<double>>();
            std::sort(micros.begin(), micros.end());
            state.counters["median_us"] = micros[micros.size() / 2];
            state.counters["p90_us"] = micros[micros.size() * 9 / 10];
            state.counters["max_us"] = micros.back();
            state.counters["writes_median_us"] = durableWritesMedianMicros(daemon.root, commands);
        }
    });
}
BENCHMARK(BM_SealedCommandRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AdminStatusRoundTrip(benchmark::State& state) {
    guarded(state, [&] {
        BenchDaemon daemon;
        for (auto _ : state) {
            auto answer = AdminClient::send(AdminRequest::make(AdminRequest::Kind::status), daemon.socket, 5);
            benchmark::DoNotOptimize(answer);
        }
    });
}
BENCHMARK(BM_AdminStatusRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
