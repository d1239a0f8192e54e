// From a line the Codex app-server writes to the sealed event frame at the fake relay, through the
// real `wendro daemon`: a scripted app-server (tests/fixtures/codex-scripted, scenario "bench")
// streams agent-message deltas that carry the monotonic time they were written at; each becomes a
// taskUpdated event that the daemon seals and sends to the fake relay, which stamps the frame with
// the monotonic time it arrived (both CLOCK_MONOTONIC). The phone's opening of the frame only
// identifies the sample. A second figure runs until this process has read the opened event.
#include <benchmark/benchmark.h>

#include "WendroHostKit/DaemonHarness.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <signal.h>
#include <time.h>
#include <vector>

namespace {

using wendro::testing::DaemonHarness;
using nlohmann::json;
namespace fs = std::filesystem;

std::int64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void BM_CodexLineToSealedFrameAtRelay(benchmark::State& state) {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.files["home/.local/bin/codex"] = "#!/bin/sh\nexec node " + std::string(WENDRO_SOURCE_DIR) +
                                             "/tests/fixtures/codex-scripted/app-server.mjs bench\n";
    options.files["home/work/README"] = "bench\n";
    DaemonHarness daemon(options);
    fs::permissions(daemon.home() / ".local/bin/codex", fs::perms::owner_all);
    daemon.admin(wendro::AdminRequest::make(wendro::AdminRequest::Kind::redetectAgents));
    daemon.pairPhone();
    const auto result = daemon.command({{"kind", "startTask"},
                                        {"startTask",
                                         {{"source", "codex"},
                                          {"projectPath", (daemon.home() / "work").string()},
                                          {"prompt", "bench"}}}});
    if (result["ok"] != true) {
        state.SkipWithError(("the start failed: " + result.dump()).c_str());
        return;
    }

    std::vector<double> milliseconds;
    std::vector<double> untilRead;
    daemon.relay().clearEvents();
    for (auto _ : state) {
        std::optional<double> sample;
        daemon.waitUntil([&] {
            std::int64_t frameAt = 0;
            for (const auto& event : daemon.relay().events()) {
                if (event.value("event", "") == "frame") frameAt = std::stoll(event.value("at", "0"));
                if (event.value("event", "") != "phoneEvent" || !event.contains("opened")) continue;
                const json& opened = event["opened"];
                if (opened.value("kind", "") != "taskUpdated") continue;
                const std::string message = opened["task"].value("lastMessage", "");
                if (message.rfind("t=", 0) != 0) continue;
                const std::int64_t written = std::stoll(message.substr(2));
                sample = static_cast<double>(frameAt - written) / 1e6;
                untilRead.push_back(static_cast<double>(monotonicNanoseconds() - written) / 1e6);
                break;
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
    std::sort(milliseconds.begin(), milliseconds.end());
    std::sort(untilRead.begin(), untilRead.end());
    state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
    state.counters["p90_ms"] = milliseconds[milliseconds.size() * 9 / 10];
    state.counters["read_median_ms"] = untilRead[untilRead.size() / 2];
    daemon.stop(SIGTERM);
}
BENCHMARK(BM_CodexLineToSealedFrameAtRelay)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
