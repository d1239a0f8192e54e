#pragma once

// A connector store for connector tests whose question is the connector, not the task store:
// it keeps the last record upserted per task and who owns it, and records every call in order.
// Tests whose question is what the task store makes of a connector's calls (its upsert rules,
// the hand-off window) keep a real TaskStore behind TaskStoreConnectorStore.

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorStore.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wendro::testsupport {

class RecordingConnectorStore final : public ConnectorStore {
public:
    struct Sync {
        TaskSource source;
        std::vector<TaskRecord> tasks;
        std::vector<Project> projects;
    };

    RecordingConnectorStore(asio::any_io_executor executor, std::shared_ptr<ConnectorRegistry> registry,
                            std::string agentId = "agent-1")
        : executor_(std::move(executor)), registry_(std::move(registry)), agentId_(std::move(agentId)) {}

    const asio::any_io_executor& executor() const override { return executor_; }
    ConnectorRegistry& connectors() override { return *registry_; }
    std::string agentIdNow() const override { return agentId_; }

    std::optional<TaskRecord> taskNow(std::string_view taskId) const override {
        auto found = tasks.find(std::string(taskId));
        if (found == tasks.end()) return std::nullopt;
        return found->second;
    }
    void upsertNow(const TaskRecord& record, bool notify) override {
        note("upsert " + record.id + (notify ? "" : " quietly"));
        tasks[record.id] = record;
    }
    bool takeLiveOwnershipNow(std::string_view taskId, std::optional<OwnerToken> token, bool keepExisting) override {
        note("own " + std::string(taskId));
        const std::string id(taskId);
        const bool had = owners.contains(id);
        if (!had || !keepExisting) owners[id] = token;
        return !had;
    }
    void releaseLiveOwnershipNow(std::string_view taskId, std::optional<OwnerToken> token) override {
        note("release " + std::string(taskId));
        if (auto owner = owners.find(std::string(taskId)); owner != owners.end() && owner->second == token) owners.erase(owner);
    }
    void forgetTaskNow(std::string_view taskId) override {
        note("forget " + std::string(taskId));
        tasks.erase(std::string(taskId));
    }
    void hideTaskNow(std::string_view taskId) override {
        note("hide " + std::string(taskId));
        hidden.insert(std::string(taskId));
        tasks.erase(std::string(taskId));
    }
    void syncNow(TaskSource source, const std::vector<TaskRecord>& list, const std::vector<Project>& projects) override {
        note("sync");
        syncs.push_back({source, list, projects});
    }
    void syncAcpNow(const std::vector<TaskRecord>& list, const std::vector<Project>& projects,
                    const std::set<std::string>&) override {
        note("sync acp");
        syncs.push_back({TaskSource::acp, list, projects});
    }
    void publishSnapshotNow() override {
        note("snapshot");
        ++snapshots;
    }
    bool autoApprovesNow(std::string_view taskId, std::optional<std::string_view> projectPath) const override {
        return autoApproved.contains(std::string(taskId)) || (projectPath && autoApproved.contains(std::string(*projectPath)));
    }
    void setAgentWorkspaceNow(std::optional<std::string> path, TaskSource) override {
        note("workspace " + path.value_or(""));
        workspace = std::move(path);
    }

    bool hasLiveOwner(const std::string& taskId) const { return owners.contains(taskId); }

    // What the connector left in the store, and what it asked of it in order.
    std::map<std::string, TaskRecord> tasks;
    std::map<std::string, std::optional<OwnerToken>> owners;
    std::set<std::string> hidden;
    std::vector<Sync> syncs;
    std::optional<std::string> workspace;
    int snapshots = 0;
    std::vector<std::string> calls;
    // Task ids and project folders whose approvals the phone turned automatic.
    std::set<std::string> autoApproved;

private:
    void note(std::string call) { calls.push_back(std::move(call)); }

    asio::any_io_executor executor_;
    std::shared_ptr<ConnectorRegistry> registry_;
    std::string agentId_;
};

}  // namespace wendro::testsupport
