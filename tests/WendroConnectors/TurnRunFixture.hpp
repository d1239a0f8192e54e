#pragma once

// The bed of the connectors that start one agent process a turn (Hermes, Pi): a real task store,
// the real subprocess launcher with its runs counted, and the stand-in's record of its runs.

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/ConnectorFailure.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreConnectorStore.hpp"

#include "Support/CountedRuns.hpp"
#include "Support/Files.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro::testsupport {

struct TurnRunFixture : ::testing::Test {
    TurnRunFixture(const std::string& name, std::optional<std::string> binary) : dir{name}, executable(std::move(binary)) {}

    testsupport::TempFolder dir;
    boost::asio::io_context io;
    SystemClock systemTime;
    // For a test whose clock stands still; it outlives the store made on it.
    ManualClock stillTime;
    std::shared_ptr<ConnectorRegistry> registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders());
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
    std::shared_ptr<TaskContextRegistry> tokens = std::make_shared<TaskContextRegistry>();
    std::shared_ptr<TaskStore> store;
    std::string home = (dir.path() / "home").string();
    std::string project = (dir.path() / "project").string();
    std::string recordFile = (dir.path() / "runs.jsonl").string();
    std::optional<std::string> executable;
    std::optional<AgentToolsConfiguration> tools;
    int finishedRuns = 0;
    std::shared_ptr<CountedRuns> launcher = std::make_shared<CountedRuns>(io.get_executor(), systemTime);

    // Opens the store on `clock` and fills in what the connectors' dependencies share.
    template <class Dependencies>
    void prepare(Dependencies& d, Clock& clock) {
        TaskStore::Configuration configuration;
        configuration.identity = AgentIdentity("agent-1", "host", "1.0");
        configuration.connectors = registry;
        configuration.files = TaskStore::Files::inFolder((dir.path() / "data").string());
        store = TaskStore::make(io.get_executor(), clock, configuration);
        d.store = std::make_shared<TaskStoreConnectorStore>(store);
        d.binary = [this] { return executable; };
        d.launcher = launcher;
        d.clock = &clock;
        d.tools = [this] { return tools; };
        d.registry = tokens;
        d.directoryProbe = DirectoryProbe(5.0, home, systemClock());
        d.pool = pool;
        d.onRunFinished = [this]() -> boost::asio::awaitable<void> {
            ++finishedRuns;
            co_return;
        };
    }
    // After the connector stopped its runs: every process it started has ended.
    template <class Connector>
    void release(std::shared_ptr<Connector>& connector) {
        EXPECT_TRUE(runUntil(io, [&] { return launcher->allEnded(); })) << "a run's process outlived the test";
        connector.reset();
        pool->join();
    }

    std::optional<TaskRecord> task(const std::string& id) { return store->task(id); }
    std::string failureOf(boost::asio::awaitable<ConnectorOutcome> operation) {
        return connectorFailure(io, std::move(operation));
    }
    std::vector<nlohmann::json> runs() {
        std::vector<nlohmann::json> out;
        for (const std::string& line : readLines(recordFile)) out.push_back(nlohmann::json::parse(line));
        return out;
    }
};

}  // namespace wendro::testsupport
