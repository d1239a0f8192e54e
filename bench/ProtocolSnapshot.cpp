// Decoding and re-encoding a snapshot of 1,000 tasks, beside a bare nlohmann parse + dump of the
// same text: the price of our checks, paths and sorted protocol writer.

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Snapshot.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

std::string taskJSON(int i) {
    const std::string n = std::to_string(i);
    std::string t = R"({"id":"task-)" + n + R"(","agentId":"host-1","source":")" + (i % 5 == 0 ? "acp" : "codex") + "\"";
    if (i % 5 == 0) t += R"(,"connectorId":"gemini-cli")";
    t += R"(,"title":"Refactor the module )" + n + R"( and fix the failing tests","projectPath":"/home/dev/src/project-)" +
         std::to_string(i % 20) + R"(","projectName":"project-)" + std::to_string(i % 20) + R"(","status":")" +
         (i % 10 == 0 ? "failed" : "running") +
         R"(","lastMessage":"I updated src/main.c and ran the tests; 3 of 120 still fail — 继续修复。",)"
         R"("origin":"watch","controllable":true,"startedAt":"2025-03-07T09:00:00Z","updatedAt":"2025-03-07T09:05:02Z",)"
         R"("model":"gpt-5.1-codex","effort":"high","autoApprove":false)";
    if (i % 4 == 0)
        t += R"(,"pendingRequest":{"id":"req-)" + n +
             R"(","kind":"command","summary":"Run npm test","detail":"npm test -- --watch=false"})";
    if (i % 3 == 0)
        t += R"(,"artifacts":[{"id":"art-)" + n +
             R"(","kind":"image","title":"screenshot.png","createdAt":"2025-03-07T09:04:00Z","contentType":"image/png",)"
             R"("size":183422,"expiresAt":"2025-03-08T09:04:00Z"}])";
    if (i % 10 == 0) t += R"(,"diagnosis":{"kind":"usageLimit","resetsAt":"in 2 hours"})";
    return t + "}";
}

std::string snapshotText() {
    std::string tasks;
    for (int i = 0; i < 1000; ++i) {
        if (i) tasks.push_back(',');
        tasks.append(taskJSON(i));
    }
    const std::string agent =
        R"({"agentId":"host-1","name":"Workstation","platform":"linux","online":true,"lastSeenAt":"2025-03-07T09:05:02Z",)"
        R"("appVersion":"0.1.0","connectors":[{"kind":"codex","displayName":"Codex","available":true,"enabled":true,)"
        R"("status":"ok","taskCount":800,"models":[{"id":"gpt-5.1-codex","displayName":"GPT-5.1 Codex","efforts":["low","medium","high"],"defaultEffort":"medium"}]},)"
        R"({"kind":"acp","connectorId":"gemini-cli","displayName":"Gemini","available":true,"enabled":true,"status":"ok","taskCount":200}]})";
    return R"({"agents":[)" + agent + R"(],"tasks":[)" + tasks +
           R"(],"projects":[],"recentResults":[],"recentMessages":[],"seq":0,"generatedAt":"2025-03-07T09:05:02Z"})";
}

const std::string& text() {
    static const std::string value = [] {
        // One pass through our coder so both benchmarks see the protocol's own layout.
        return wendro::ProtocolJSON::encode(wendro::ProtocolJSON::decode<wendro::Snapshot>(snapshotText()));
    }();
    return value;
}

void ProtocolDecodeEncode(benchmark::State& state) {
    for (auto _ : state) {
        auto snapshot = wendro::ProtocolJSON::decode<wendro::Snapshot>(text());
        auto out = wendro::ProtocolJSON::encode(snapshot);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BareParseDump(benchmark::State& state) {
    for (auto _ : state) {
        auto json = nlohmann::json::parse(text());
        auto out = json.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void ProtocolDecodeOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto snapshot = wendro::ProtocolJSON::decode<wendro::Snapshot>(text());
        benchmark::DoNotOptimize(snapshot);
    }
}

void ProtocolEncodeOnly(benchmark::State& state) {
    const auto snapshot = wendro::ProtocolJSON::decode<wendro::Snapshot>(text());
    for (auto _ : state) {
        auto out = wendro::ProtocolJSON::encode(snapshot);
        benchmark::DoNotOptimize(out);
    }
}

void BareParseOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto json = nlohmann::json::parse(text());
        benchmark::DoNotOptimize(json);
    }
}

}  // namespace

BENCHMARK(ProtocolDecodeEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BareParseDump)->Unit(benchmark::kMillisecond);
BENCHMARK(ProtocolDecodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(ProtocolEncodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BareParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
