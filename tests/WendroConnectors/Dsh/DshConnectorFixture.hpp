#pragma once

// The DeepSeek Harness connector's test bed: a real task store, a dsh home below a temporary
// HOME, a stand-in `dsh` (the ACP SDK's example agent behind a wrapper that writes dsh's session
// logs) and the connector's options filled in for them.

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreConnectorStore.hpp"
#include "WendroConnectors/Acp/AcpTestSupport.hpp"
#include "WendroConnectors/Dsh/DshConnector.hpp"
#include "WendroConnectors/Dsh/DshTestSupport.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro::dshtest {

class DshConnectorFixture : public ::testing::Test {
protected:
    explicit DshConnectorFixture(const std::string& name) : root(name) {
        TaskStore::Configuration c;
        c.identity = AgentIdentity("host-1", "studio", "1.0.0");
        c.connectors = registry;
        c.outsideProjects.homeDirectory = (root / "home").string();
        store = TaskStore::make(io.get_executor(), systemClock(), c);
        std::filesystem::create_directories(project());
        const std::string fake = std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/dsh/fake-dsh.mjs";
        writeScript(root / "bin/dsh", "exec /usr/bin/node '" + fake + "' \"$@\"");
    }
    ~DshConnectorFixture() override { stop(); }

    // The options for this bed; `dshInstalled` says whether the stand-in is found.
    DshConnector::Options options(DshConnector::Timing timing) {
        DshConnector::Options o;
        o.store = std::make_shared<TaskStoreConnectorStore>(store);
        o.home = dshHome();
        o.installation = [this]() -> std::optional<DshInstallation> {
            if (!dshInstalled) return std::nullopt;
            return DshInstallation{DshInstallation::Kind::binary, (root / "bin/dsh").string(), {}, std::nullopt, std::nullopt};
        };
        o.launcher = acptest::RecordingLauncher::standard(&handles);
        o.tools = [this] { return tools; };
        o.registry = tokens;
        o.archive = std::make_shared<AcpSessionArchive>(root / "dsh-sessions.json", systemClock());
        o.clock = &systemClock();
        o.transcriptRunner = DshTranscriptDecoder::defaultRunner(pool);
        o.clientVersion = "1.0.0";
        o.timing = timing;
        o.pool = pool;
        o.homeDirectory = (root / "home").string();
        o.baseEnvironment = {{"PATH", "/usr/bin:/bin"}, {"HOME", (root / "home").string()}};
        return o;
    }

    // Shuts the connector down, then waits for what it started; once. `afterShutdown` runs
    // between the two.
    void stop(const std::function<void()>& afterShutdown = {}) {
        if (stopped_) return;
        stopped_ = true;
        if (connector) run(connector->shutdown());
        if (afterShutdown) afterShutdown();
        for (const auto& handle : handles) run(handle->waitForExit());
        // A pass of the loop may still have a file walk on the pool: it finishes while the context lives.
        pool->join();
        testsupport::settle(io);
    }

    std::string project() const { return (root / "home/project").string(); }
    std::string dshHome() const { return (root / "home/.dsh").string(); }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return testsupport::runAwaitable(io, std::move(work));
    }
    bool until(const std::function<bool()>& done) { return testsupport::runUntil(io, done); }
    std::optional<TaskRecord> task(const std::string& id) const { return store->task(id); }

    testsupport::TempFolder root;
    boost::asio::io_context io;
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
    std::shared_ptr<ConnectorRegistry> registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders());
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<TaskContextRegistry> tokens = std::make_shared<TaskContextRegistry>();
    std::optional<AgentToolsConfiguration> tools;
    bool dshInstalled = true;
    std::shared_ptr<DshConnector> connector;
    std::vector<std::shared_ptr<AgentProcessHandle>> handles;

private:
    bool stopped_ = false;
};

}  // namespace wendro::dshtest
