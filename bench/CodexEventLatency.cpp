// From a line the Codex app-server writes to the sealed event frame at the fake relay, through the
// real `wendro daemon`: a scripted app-server (tests/fixtures/codex-scripted, scenario "bench")
// streams agent-message deltas that carry the monotonic time they were written at; each becomes a
// taskUpdated event that the daemon seals and sends to the fake relay, which stamps the frame with
// the monotonic time it arrived (both CLOCK_MONOTONIC). The phone's opening of the frame only
// identifies the sample. A second figure runs until this process has read the opened event.
// The argument 1 runs the daemon with its DEBUG lines asked for (WENDRO_LOG_DEBUG=1), beside the
// daemon as it runs by default (0), in the same run; 2 runs the program that
// WENDRO_BENCH_REFERENCE_DAEMON names (another build's wendro) as 0 runs this build's, so that
// with --benchmark_repetitions and --benchmark_enable_random_interleaving the two take turns.
#include "WendroHostKit/Daemon/CodexDaemonOptions.hpp"

#include "ProcessCPU.hpp"
#include "TestPeers.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>
#include <signal.h>
#include <time.h>

namespace {

using wendro::testing::DaemonHarness;
using nlohmann::json;

std::int64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void BM_CodexLineToSealedFrameAtRelay(benchmark::State& state) {
    auto options = wendro::testing::scriptedCodexOptions("bench");
    if (state.range(0) == 1) options.environment["WENDRO_LOG_DEBUG"] = "1";
    if (state.range(0) == 2) {
        const char* reference = std::getenv("WENDRO_BENCH_REFERENCE_DAEMON");
        if (!reference || !*reference) {
            state.SkipWithError("WENDRO_BENCH_REFERENCE_DAEMON names no other build's wendro");
            return;
        }
        options.executable = reference;
    }
    const double load = wendro::bench::loadAverage();
    DaemonHarness daemon(std::move(options));
    wendro::testing::findScriptedCodex(daemon);
    daemon.pairPhone();
    const auto result = daemon.command(
        {{"kind", "startTask"},
         {"startTask", {{"source", "codex"}, {"projectPath", (daemon.home() / "work").string()}, {"prompt", "bench"}}}});
    if (result["ok"] != true) {
        state.SkipWithError(("the start failed: " + result.dump()).c_str());
        return;
    }

    std::vector<double> milliseconds;
    std::vector<double> untilRead;
    std::size_t dropped = 0;
    daemon.relay().clearEvents();
    const double cpuBefore = wendro::bench::processCPUSeconds(daemon.child().pid());
    const auto threadsBefore = wendro::bench::threadTimes(daemon.child().pid());
    for (auto _ : state) {
        std::optional<double> sample;
        std::size_t looked = 0;
        std::int64_t frameAt = 0;
        daemon.waitUntil([&] {
            const auto events = daemon.relay().events();
            for (; looked < events.size() && !sample; ++looked) {
                const json& event = events[looked];
                if (event.value("event", "") == "frame") {
                    frameAt = std::stoll(event.value("at", "0"));
                    continue;
                }
                if (event.value("event", "") != "phoneEvent") continue;
                // The relay reports each frame just before its opening: this opening's frame.
                const std::int64_t ownFrameAt = std::exchange(frameAt, 0);
                if (!event.contains("opened")) continue;
                const json& opened = event["opened"];
                if (opened.value("kind", "") != "taskUpdated") continue;
                const std::string message = opened["task"].value("lastMessage", "");
                if (message.rfind("t=", 0) != 0) continue;
                const std::int64_t written = std::stoll(message.substr(2));
                // A frame that was cleared away with the previous sample, or one stamped before the
                // line was written (another event's), cannot be placed: counting it would give a
                // negative or unrelated time.
                if (ownFrameAt == 0 || ownFrameAt < written) {
                    ++dropped;
                    continue;
                }
                sample = static_cast<double>(ownFrameAt - written) / 1e6;
                untilRead.push_back(static_cast<double>(monotonicNanoseconds() - written) / 1e6);
            }
            return sample.has_value();
        });
        // Only what arrives after this sample is looked at next, so the wait costs the same each time.
        daemon.relay().clearEvents();
        if (!sample) {
            state.SkipWithError("no event reached the phone");
            return;
        }
        milliseconds.push_back(*sample);
        state.SetIterationTime(*sample / 1000);
    }
    // All the daemon's threads, the scheduler's accounting in clock ticks: over 200 lines a tick
    // is 0.05 ms a line.
    const double cpuSeconds = wendro::bench::processCPUSeconds(daemon.child().pid()) - cpuBefore;
    state.counters["daemon_cpu_ms_per_line"] = cpuSeconds * 1000 / static_cast<double>(milliseconds.size());
    // The same by the scheduler's nanosecond count, summed over the threads alive before and after.
    double ranSeconds = 0;
    for (const auto& [tid, time] : wendro::bench::threadTimes(daemon.child().pid()))
        if (auto before = threadsBefore.find(tid); before != threadsBefore.end())
            ranSeconds += time.seconds - before->second.seconds;
    state.counters["daemon_run_ms_per_line"] = ranSeconds * 1000 / static_cast<double>(milliseconds.size());
    std::sort(milliseconds.begin(), milliseconds.end());
    std::sort(untilRead.begin(), untilRead.end());
    state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
    state.counters["p90_ms"] = milliseconds[milliseconds.size() * 9 / 10];
    state.counters["read_median_ms"] = untilRead[untilRead.size() / 2];
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["load1"] = load;
    daemon.stop(SIGTERM);
}
BENCHMARK(BM_CodexLineToSealedFrameAtRelay)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return wendro::bench::mainWithTestPeers(argc, argv); }
