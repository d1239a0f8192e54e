#pragma once

// The benchmarks that run the fixtures relay (Node) need the test peers installed in tests/.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace wendro::bench {

// One line saying what is missing, or nothing when the peers are there.
inline std::optional<std::string> missingTestPeers() {
    const std::filesystem::path peers = std::filesystem::path(WENDRO_SOURCE_DIR) / "tests/node_modules/ws";
    std::error_code error;
    if (std::filesystem::exists(peers, error)) return std::nullopt;
    return "this benchmark runs the fixtures relay and needs the test peers (" + peers.parent_path().string() +
           " is missing): run scripts/setup --test first";
}

// For a benchmark program whose every case needs the relay.
inline int mainWithTestPeers(int argc, char** argv) {
    if (auto missing = missingTestPeers()) {
        std::fprintf(stderr, "%s\n", missing->c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace wendro::bench
