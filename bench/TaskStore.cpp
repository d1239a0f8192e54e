// A task store holding 1,000 to 100,000 tasks: building the phone's snapshot and the snapshot as
// sent (both should grow linearly with the tasks), and one upsert that changes a task and hands
// its event to the subscriber.

#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/RelayFrame.hpp"
#include "WendroProtocol/Sealing/PairSealer.hpp"
#include "WendroProtocol/Sealing/SealedEvent.hpp"
#include "WendroProtocol/Snapshot.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/TaskStore/TaskEventChannel.hpp"
#include "WendroConnectorKit/TaskStore/WorktreeResolver.hpp"
#include "WendroAgentCore/Relay/RelayEventSealing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <exception>
#include <optional>
#include <string>

namespace {
using namespace wendro;

TaskRecord task(int i) {
    TaskRecord t;
    const std::string n = std::to_string(i);
    t.source = i % 5 == 0 ? TaskSource::claude : TaskSource::codex;
    t.id = std::string(rawValue(t.source)) + ":" + n;
    t.agentId = "host-1";
    t.title = "Refactor the module " + n + " and fix the failing tests";
    t.projectPath = "/home/dev/src/project-" + std::to_string(i % 40);
    t.projectName = "project-" + std::to_string(i % 40);
    t.status = i % 10 == 0 ? TaskStatus::completed : TaskStatus::running;
    t.lastMessage = "I updated src/main.c and ran the tests; 3 of 120 still fail — 继续修复。";
    t.origin = TaskOrigin::desktop;
    t.startedAt = "2025-03-07T09:00:00Z";
    t.updatedAt = "2025-03-07T09:" + std::to_string(10 + i % 50) + ":00Z";
    return t;
}

struct Fixture {
    asio::io_context io;
    ManualClock clock;
    std::shared_ptr<TaskStore> store;
    std::unique_ptr<TaskEventStream> stream;

    explicit Fixture(int taskCount = 10'000) {
        TaskStore::Configuration c;
        c.identity = AgentIdentity("host-1", "Workstation", "0.1.0");
        c.connectors = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders());
        c.outsideProjects.homeDirectory = "/home/dev";
        c.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, [] { return std::chrono::system_clock::now(); });
        store = TaskStore::make(io.get_executor(), clock, std::move(c));
        std::vector<TaskRecord> claude, codex;
        for (int i = 0; i < taskCount; ++i) (i % 5 == 0 ? claude : codex).push_back(task(i));
        store->sync(TaskSource::claude, claude, {});
        store->sync(TaskSource::codex, codex, {});
        stream = store->events();
    }
};

void Snapshot(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto snapshot = f.store->makeSnapshot();
        benchmark::DoNotOptimize(snapshot);
    }
    // Outside the timed loop: encoding 100,000 tasks takes far longer than the snapshot.
    state.counters["snapshotBytes"] = static_cast<double>(ProtocolJSON::encode(f.store->makeSnapshot()).size());
    state.counters["perTask"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(Snapshot)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The reference in the same run: the same snapshot with each record copied out of the store, as
// a snapshot that owns its records has to.
void SnapshotCopyingRecords(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto snapshot = f.store->makeSnapshot();
        std::vector<TaskRecord> owned(snapshot.tasks.begin(), snapshot.tasks.end());
        benchmark::DoNotOptimize(owned);
    }
}
BENCHMARK(SnapshotCopyingRecords)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void SnapshotEncoded(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ProtocolJSON::encode(Event::makeSnapshot(f.store->makeSnapshot())));
}
BENCHMARK(SnapshotEncoded)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The snapshot as it goes to the phone: made by the store, then sealed and written as the relay
// frame's text by the relay client's sealing threads as the daemon sets them up (each task sealed,
// the tasks spread over the threads), with the hand-over from the main context and back.
// Beside it in the same run: Snapshot, the store's part alone.
void SnapshotAsSent(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    const PairSealer sealer(PairKey::random());
    RelayEventSealing sealing;
    for (auto _ : state) {
        std::optional<std::string> text;
        asio::co_spawn(f.io, sealing.frameText(Event::makeSnapshot(f.store->makeSnapshot()), "host-1", sealer),
                       [&](std::exception_ptr error, std::string sent) {
                           if (error) std::rethrow_exception(error);
                           text = std::move(sent);
                       });
        auto work = asio::make_work_guard(f.io);
        f.io.restart();
        while (!text) f.io.run_one();
        benchmark::DoNotOptimize(text);
    }
    state.counters["perTask"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(SnapshotAsSent)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same text written on one thread: the work per task, whatever the threads.
void SnapshotAsSentOnOneThread(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    const PairSealer sealer(PairKey::random());
    for (auto _ : state)
        benchmark::DoNotOptimize(relayEventFrameText(Event::makeSnapshot(f.store->makeSnapshot()), "host-1", sealer));
    state.counters["perTask"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(SnapshotAsSentOnOneThread)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The reference for the writer: the same text through the sealed records (a SealedTask per task,
// then the whole frame encoded), as the relay client wrote it before.
void SnapshotThroughSealedRecords(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    const PairSealer sealer(PairKey::random());
    for (auto _ : state) {
        SealedEvent sealed = SealedEvent::seal(Event::makeSnapshot(f.store->makeSnapshot()), "host-1", sealer);
        benchmark::DoNotOptimize(ProtocolJSON::encode(AgentFrame{AgentFrame::FrameType::event, std::move(sealed)}));
    }
    state.counters["perTask"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(SnapshotThroughSealedRecords)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// What a connector's change of models costs: the snapshot built and handed to the subscriber.
void PublishSnapshot(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        f.store->publishSnapshot();
        state.PauseTiming();
        f.stream = f.store->events();  // a fresh subscriber: the published snapshot goes
        f.io.poll();
        state.ResumeTiming();
    }
}
BENCHMARK(PublishSnapshot)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void UpsertWithEventAmong10000Tasks(benchmark::State& state) {
    Fixture f;
    auto t = task(4242);
    int round = 0;
    for (auto _ : state) {
        t.lastMessage = "step " + std::to_string(++round);
        auto events = f.store->upsert(t, true);
        benchmark::DoNotOptimize(events);
        if (round % 200 == 0) {  // let the subscriber's buffer drop rather than grow
            state.PauseTiming();
            f.io.poll();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(UpsertWithEventAmong10000Tasks)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
