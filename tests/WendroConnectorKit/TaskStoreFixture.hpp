#pragma once

// A task store on a test io_context with a manual clock, and a phone-side harness that
// takes every event from the store's stream, writes it in the wire form and decodes it
// again with the protocol decoders, so every test also proves the wire form.

#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Snapshot.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/StoreTestSupport.hpp"
#include "WendroConnectorKit/TaskStore/TaskEventChannel.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroConnectorKit/TaskStore/WorktreeResolver.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace wendro::storetest {

inline asio::awaitable<void> phoneConsumer(std::unique_ptr<TaskEventStream> stream, std::vector<Event>* received,
                                           std::vector<std::string>* wire, bool* ended) {
    while (auto event = co_await stream->next()) {
        auto bytes = ProtocolJSON::encode(*event);
        wire->push_back(bytes);
        received->push_back(ProtocolJSON::decode<Event>(bytes));
    }
    *ended = true;
}

struct Phone {
    std::vector<Event> received;
    std::vector<std::string> wire;
    bool ended = false;
};

inline TaskRecord makeTask(std::string id, TaskSource source, std::string project, TaskStatus status = TaskStatus::running,
                           std::string updatedAt = "2025-01-02T03:04:05Z") {
    TaskRecord t;
    t.id = std::move(id);
    t.agentId = "agent-1";
    t.source = source;
    t.title = "任务 " + t.id;
    t.projectPath = std::move(project);
    t.projectName = t.projectPath.substr(t.projectPath.rfind('/') + 1);
    t.status = status;
    t.origin = TaskOrigin::desktop;
    t.startedAt = "2025-01-01T00:00:00Z";
    t.updatedAt = std::move(updatedAt);
    return t;
}

inline Project makeProject(std::string path, std::string lastUsedAt = "2025-01-02T03:04:05Z") {
    Project p;
    p.agentId = "agent-1";
    p.name = path.substr(path.rfind('/') + 1);
    p.path = std::move(path);
    p.lastUsedAt = std::move(lastUsedAt);
    return p;
}

class StoreFixture : public ::testing::Test {
protected:
    StoreFixture() : registry(std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders())) {
        registry->setAcpEntries({{.id = "x", .displayName = "Agent X"}, {.id = "xy", .displayName = "Agent XY"}});
    }

    TaskStore::Configuration configuration() {
        TaskStore::Configuration c;
        c.identity = AgentIdentity("agent-1", "studio", "1.2.3");
        c.connectors = registry;
        c.agentNames = {{ConnectorKind::codex, "Codex"},       {ConnectorKind::claude, "Claude"},
                        {ConnectorKind::hermes, "Hermes"},     {ConnectorKind::pi, "Pi"},
                        {ConnectorKind::openclaw, "OpenClaw"}, {ConnectorKind::dsh, "DeepSeek Harness"}};
        c.files = TaskStore::Files::inFolder(data());
        c.supportsWorktrees = true;
        c.supportsConnectorRestart = true;
        c.supportsProjectParent = true;
        c.outsideProjects.homeDirectory = "/home/u";
        c.worktrees = resolver;
        c.directoryProbe = directoryProbe;
        return c;
    }

    std::shared_ptr<TaskStore> makeStore() { return TaskStore::make(io.get_executor(), clock, configuration()); }

    TaskStore& open() {
        if (!resolver) resolver = std::make_shared<WorktreeResolver>(data() / "worktrees.json", [this] { return clock.now(); });
        store = makeStore();
        return *store;
    }

    Phone& subscribe() {
        phones.push_back(std::make_unique<Phone>());
        auto* p = phones.back().get();
        spawnTask(io.get_executor(), "test.phone", phoneConsumer(store->events(), &p->received, &p->wire, &p->ended));
        io.poll();
        return *p;
    }

    // Runs what is ready and hands over what the phone received since the last call.
    std::vector<Event> take(Phone& phone) {
        testsupport::settle(io);
        auto out = std::move(phone.received);
        phone.received.clear();
        return out;
    }

    void run() { testsupport::settle(io); }

    void advance(std::chrono::seconds s) {
        clock.advance(s);
        testsupport::settle(io);
    }

    std::filesystem::path data() const { return tmp.path() / "data/wendro"; }

    TempFolder tmp;
    asio::io_context io;
    ManualClock clock;
    std::shared_ptr<ConnectorRegistry> registry;
    std::shared_ptr<WorktreeResolver> resolver;
    TaskStore::DirectoryDiagnoser directoryProbe;
    std::shared_ptr<TaskStore> store;
    std::vector<std::unique_ptr<Phone>> phones;
};

inline std::vector<Event::Kind> kinds(const std::vector<Event>& events) {
    std::vector<Event::Kind> out;
    for (auto& e : events) out.push_back(e.kind());
    return out;
}

}  // namespace wendro::storetest
