// The real `wendro daemon`'s start, from its spawn to the first `status` its admin socket answers,
// beside `tmux new-session -d` (the client returns once its server runs and holds the session)
// in the same run, pair by pair. The argument picks where HOME and the XDG folders live: 0 on
// tmpfs (/dev/shm), 1 on this machine's disk (/var/tmp), where each durable write waits for the
// disk. The daemon starts again in the same folders each time, as a user's does; the first
// start, which makes them, is not counted. Counters: medians over the pairs of the daemon's and
// tmux's times and of their ratio, the ratio's spread, and the load average at the start.
// WENDRO_BENCH_REFERENCE_DAEMON=<another build's wendro> times that one too, in each round beside
// the others, in folders of its own.
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroHostKit/Admin/AdminSocket.hpp"

#include "ProcessCPU.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

using namespace wendro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int pairsPerRun = 15;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Root {
    fs::path path;
    explicit Root(const fs::path& base) {
        std::string name = (base / "wendro-bench-start-XXXXXX").string();
        if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed in " + base.string());
        path = name;
        fs::create_directories(path / "home");
    }
    ~Root() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::string ownDaemon() { return (fs::read_symlink("/proc/self/exe").parent_path() / "wendro").string(); }

// Spawn to the first answered `status`; the daemon is then stopped and waited for.
double daemonStart(const Root& root, const std::string& executable) {
    SpawnOptions options;
    options.executable = executable;
    options.arguments = {"daemon"};
    options.environment = std::map<std::string, std::string>{{"HOME", (root.path / "home").string()},
                                                             {"XDG_CONFIG_HOME", (root.path / "cfg").string()},
                                                             {"XDG_DATA_HOME", (root.path / "data").string()},
                                                             {"XDG_RUNTIME_DIR", (root.path / "run").string()},
                                                             {"PATH", "/usr/bin:/bin"}};
    options.stdinMode = ChildStdio::null();
    options.stdoutMode = ChildStdio::null();
    options.stderrMode = ChildStdio::null();
    const std::string socket = (root.path / "run/wendro/admin.sock").string();
    const auto request = AdminRequest::make(AdminRequest::Kind::status);
    const auto startedAt = Clock::now();
    ChildProcess child = PlatformProcess::spawn(options);
    std::optional<Clock::time_point> answeredAt;
    while (!answeredAt && Clock::now() - startedAt < std::chrono::seconds(60) && child.running()) {
        try {
            if (AdminClient::send(request, socket, 10).ok) answeredAt = Clock::now();
        } catch (const AdminClient::Failure&) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    if (child.running()) child.signal(SIGTERM);
    child.wait();
    if (!answeredAt) throw std::runtime_error("the daemon's admin socket did not answer");
    return milliseconds(*answeredAt - startedAt);
}

double tmuxStart(const Root& root) {
    // A socket of its own each time: the server before may still be on its way out.
    static int started = 0;
    const std::string socket = (root.path / ("tmux-" + std::to_string(++started) + ".sock")).string();
    SpawnOptions options;
    options.executable = "tmux";
    options.arguments = {"-f", "/dev/null", "-S", socket, "new-session", "-d", "sleep 100000"};
    options.stdinMode = ChildStdio::null();
    options.stdoutMode = ChildStdio::null();
    options.stderrMode = ChildStdio::null();
    const auto startedAt = Clock::now();
    ChildProcess client = PlatformProcess::spawn(options);
    const ProcessExit exit = client.wait();
    const double took = milliseconds(Clock::now() - startedAt);
    if (std::system(("tmux -S '" + socket + "' kill-server 2>/dev/null").c_str()) != 0) {
    }
    if (exit != ProcessExit{true, 0}) throw std::runtime_error("tmux new-session -d failed (is tmux installed?)");
    return took;
}

void BM_StartToAdminAnswer(benchmark::State& state) {
    const fs::path base = state.range(0) == 0 ? "/dev/shm" : "/var/tmp";
    const char* reference = std::getenv("WENDRO_BENCH_REFERENCE_DAEMON");
    try {
        Root root(base);
        std::optional<Root> referenceRoot;
        daemonStart(root, ownDaemon());  // makes the folders and files a user's start finds
        if (reference) daemonStart(referenceRoot.emplace(base), reference);
        tmuxStart(root);
        for (auto _ : state) {
            state.counters["load1"] = wendro::bench::loadAverage();
            std::vector<double> daemon, tmux, ratio, referenceTimes, referenceRatio;
            for (int i = 0; i < pairsPerRun; ++i) {
                tmux.push_back(tmuxStart(root));
                daemon.push_back(daemonStart(root, ownDaemon()));
                ratio.push_back(daemon.back() / tmux.back());
                if (!reference) continue;
                referenceTimes.push_back(daemonStart(*referenceRoot, reference));
                referenceRatio.push_back(referenceTimes.back() / tmux.back());
            }
            if (reference) {
                state.counters["reference_median_ms"] = wendro::bench::median(referenceTimes);
                state.counters["reference_ratio_median"] = wendro::bench::median(referenceRatio);
            }
            state.counters["daemon_median_ms"] = wendro::bench::median(daemon);
            state.counters["tmux_median_ms"] = wendro::bench::median(tmux);
            state.counters["ratio_median"] = wendro::bench::median(ratio);
            state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
            state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
            state.SetIterationTime(wendro::bench::median(daemon) / 1000);
        }
    } catch (const std::exception& e) {
        static std::string message;
        message = e.what();
        state.SkipWithError(message.c_str());
    }
}
BENCHMARK(BM_StartToAdminAnswer)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
