// The idle daemon's resident memory and CPU, and admin request round trips, against the real
// `wendro daemon` (next to this benchmark in the build folder) in a temporary HOME.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroHostKit/Admin/AdminSocket.hpp"

namespace {

using namespace wendro;
namespace fs = std::filesystem;

struct BenchDaemon {
    fs::path root;
    ChildProcess child;
    std::string socket;

    BenchDaemon() {
        char name[] = "/tmp/wendro-bench-XXXXXX";
        root = ::mkdtemp(name);
        fs::create_directories(root / "home");
        SpawnOptions options;
        options.executable = (fs::read_symlink("/proc/self/exe").parent_path() / "wendro").string();
        options.arguments = {"daemon"};
        options.environment = std::map<std::string, std::string>{{"HOME", (root / "home").string()},
                                                                 {"XDG_CONFIG_HOME", (root / "cfg").string()},
                                                                 {"XDG_DATA_HOME", (root / "data").string()},
                                                                 {"XDG_RUNTIME_DIR", (root / "run").string()},
                                                                 {"PATH", "/usr/bin:/bin"}};
        options.stdinMode = ChildStdio::null();
        options.stdoutMode = ChildStdio::null();
        options.stderrMode = ChildStdio::null();
        child = PlatformProcess::spawn(options);
        socket = (root / "run/wendro/admin.sock").string();
        for (int i = 0; i < 500; ++i) {
            try {
                if (AdminClient::send(AdminRequest::make(AdminRequest::Kind::status), socket, 2).ok) return;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("the daemon did not answer");
    }
    ~BenchDaemon() {
        child.signal(SIGTERM);
        child.wait();
        fs::remove_all(root);
    }

    double residentMiB() const {
        std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
        return 0;
    }
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(child.pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stod(field);
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
};

void BM_IdleDaemon(benchmark::State& state) {
    BenchDaemon daemon;
    double seconds = std::getenv("WENDRO_BENCH_IDLE_SECONDS") ? std::atof(std::getenv("WENDRO_BENCH_IDLE_SECONDS")) : 60;
    for (auto _ : state) {
        double before = daemon.cpuSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        state.counters["cpu_ms"] = (daemon.cpuSeconds() - before) * 1000;
        state.counters["rss_MiB"] = daemon.residentMiB();
    }
}
BENCHMARK(BM_IdleDaemon)->Iterations(1)->Unit(benchmark::kSecond);

void BM_AdminStatusRoundTrip(benchmark::State& state) {
    BenchDaemon daemon;
    for (auto _ : state) {
        auto answer = AdminClient::send(AdminRequest::make(AdminRequest::Kind::status), daemon.socket, 5);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_AdminStatusRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
