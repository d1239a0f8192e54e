// Phone commands while the disk hangs, through the real `wendro daemon` and the fixtures relay and
// phone: the config and data folders on one small ext4 of this program's own (a loop mount in a
// mount namespace of its own; root), as on a user's machine. Each run freezes the disk (fsfreeze)
// for 4 s with a switch waiting on it, and meanwhile times commands that only read
// (fetchMessages), each sent once the previous one's result frame arrived; beside them, in the
// same run, the same commands with the disk not frozen. Counters: the frozen and the reference
// round trip (median of the run), how many of the frozen commands were answered before the disk
// was thawed, how long the switch waited, and the load average at the run's start.
// The daemon's standard error is a pipe read by this program (/0), or daemon.log in the data
// folder on the disk that hangs, as `wendro start` and the service unit run it (/1).
#include "WendroHostKit/DaemonHarness.hpp"

#include "ProcessCPU.hpp"
#include "Support/OwnFileSystem.hpp"
#include "Support/TempFolder.hpp"
#include "TestPeers.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>
#include <signal.h>

namespace {

using nlohmann::json;
using wendro::testing::DaemonHarness;
namespace fs = std::filesystem;
namespace testsupport = wendro::testsupport;

constexpr std::chrono::seconds freezeFor{4};
constexpr int commandsPerRun = 20;

std::vector<double> timedReads(DaemonHarness& daemon) {
    json commands = json::array();
    for (int i = 0; i < commandsPerRun; ++i)
        commands.push_back({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", "codex:nothing-here"}}}});
    const json answer = daemon.relay().control({{"op", "timedCommands"}, {"commands", commands}});
    return answer.value("micros", std::vector<double>{});
}

struct Setup {
    testsupport::TempFolder root{"wendro-bench-slow-disk"};
    fs::path folder = root.path() / "disk";
    testsupport::OwnMount disk = testsupport::OwnMount::ext4(root.path() / "disk.img", folder);
    std::optional<DaemonHarness> daemon;
};

void BM_ReadsWhileTheDiskHangs(benchmark::State& state) {
    Setup setup;
    if (!setup.disk.mounted()) {
        state.SkipWithError("a loop-mounted ext4 in a mount namespace of its own needs root, loop devices and mkfs.ext4");
        return;
    }
    DaemonHarness::Options options;
    options.environment["XDG_CONFIG_HOME"] = (setup.folder / "cfg").string();
    options.environment["XDG_DATA_HOME"] = (setup.folder / "data").string();
    if (state.range(0) == 1) options.logFile = setup.folder / "data/wendro/daemon.log";
    DaemonHarness& daemon = setup.daemon.emplace(options);
    daemon.pairPhone();
    timedReads(daemon);  // warm

    bool enabled = true;
    for (auto _ : state) {
        state.counters["load1"] = wendro::bench::loadAverage();
        state.counters["reference_median_us"] = wendro::bench::median(timedReads(daemon));

        testsupport::Freeze freeze(setup.folder);
        const auto frozenAt = std::chrono::steady_clock::now();
        enabled = !enabled;
        const std::string switchId = daemon.sendCommand(
            {{"kind", "setConnectorEnabled"}, {"setConnectorEnabled", {{"connector", "claude"}, {"enabled", enabled}}}});
        daemon.waitUntil([&] { return testsupport::hasThreadInDiskWait(daemon.child().pid()); });
        std::thread thawer([&] {
            std::this_thread::sleep_until(frozenAt + freezeFor);
            freeze.thaw();
        });
        const auto sentAt = std::chrono::steady_clock::now();
        const std::vector<double> frozen = timedReads(daemon);
        thawer.join();
        const json result = daemon.waitCommandResult(switchId);
        const auto answeredAt = std::chrono::steady_clock::now();

        // Answered before the thaw: the round trips add up from the first send.
        double elapsed = std::chrono::duration<double, std::micro>(sentAt - frozenAt).count();
        const double thawedAfter = std::chrono::duration<double, std::micro>(freezeFor).count();
        int beforeThaw = 0;
        for (double micros : frozen) beforeThaw += (elapsed += micros) < thawedAfter;
        state.counters["frozen_median_us"] = wendro::bench::median(frozen);
        state.counters["answered_while_frozen"] = beforeThaw;
        state.counters["switch_ms"] = std::chrono::duration<double, std::milli>(answeredAt - frozenAt).count();
        if (result.value("ok", false) != true) state.SkipWithError(("the switch failed: " + result.dump()).c_str());
        state.SetIterationTime(std::chrono::duration<double>(answeredAt - frozenAt).count());
    }
    daemon.stop(SIGTERM);
}
BENCHMARK(BM_ReadsWhileTheDiskHangs)
    ->ArgName("logOnTheDisk")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return wendro::bench::mainWithTestPeers(argc, argv); }
