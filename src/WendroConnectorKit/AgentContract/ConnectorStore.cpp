#include "WendroConnectorKit/AgentContract/ConnectorStore.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/Runtime/AwaitOn.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <type_traits>
#include <utility>

namespace wendro {

namespace {

// Whether this thread runs the executor's work now (its context's thread, or inside its strand).
bool runsHere(const asio::any_io_executor& executor) {
    if (const auto* context = executor.target<asio::io_context::executor_type>()) return context->running_in_this_thread();
    using Tracked = decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                           asio::execution::outstanding_work.tracked));
    if (const auto* context = executor.target<Tracked>()) return context->running_in_this_thread();
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->running_in_this_thread();
    return false;
}

// Every caller names its body first: see callOn. A caller already on the store's executor (a
// connector on the main context, once for each line its agent writes) runs the body at once:
// none of the bodies suspends, and the hop there and back cost more than most of them.
template <class Body>
asio::awaitable<std::invoke_result_t<Body&>> onStore(const ConnectorStore& store, Body body) {
    if (runsHere(store.executor())) co_return body();
    co_return co_await callOn(store.executor(), std::move(body));
}

}  // namespace

asio::awaitable<std::optional<TaskRecord>> ConnectorStore::task(std::string taskId) {
    auto body = [self = shared_from_this(), taskId = std::move(taskId)] { return self->taskNow(taskId); };
    return onStore(*this, std::move(body));
}

asio::awaitable<void> ConnectorStore::upsert(TaskRecord record, bool notify) {
    auto body = [self = shared_from_this(), record = std::move(record), notify] { self->upsertNow(record, notify); };
    return onStore(*this, std::move(body));
}

asio::awaitable<void> ConnectorStore::claim(TaskRecord record, bool notify) {
    auto body = [self = shared_from_this(), record = std::move(record), notify] {
        self->takeLiveOwnershipNow(record.id, std::nullopt, true);
        self->upsertNow(record, notify);
    };
    return onStore(*this, std::move(body));
}

asio::awaitable<bool> ConnectorStore::takeLiveOwnership(std::string taskId, std::optional<OwnerToken> token,
                                                        bool keepExisting) {
    auto body = [self = shared_from_this(), taskId = std::move(taskId), token, keepExisting] {
        return self->takeLiveOwnershipNow(taskId, token, keepExisting);
    };
    return onStore(*this, std::move(body));
}

asio::awaitable<void> ConnectorStore::releaseLiveOwnership(std::string taskId, std::optional<OwnerToken> token) {
    auto body = [self = shared_from_this(), taskId = std::move(taskId), token] {
        self->releaseLiveOwnershipNow(taskId, token);
    };
    return onStore(*this, std::move(body));
}

asio::awaitable<void> ConnectorStore::forgetTask(std::string taskId) {
    auto body = [self = shared_from_this(), taskId = std::move(taskId)] { self->forgetTaskNow(taskId); };
    return onStore(*this, std::move(body));
}

asio::awaitable<void> ConnectorStore::hideTask(std::string taskId) {
    auto body = [self = shared_from_this(), taskId = std::move(taskId)] { self->hideTaskNow(taskId); };
    return onStore(*this, std::move(body));
}

asio::awaitable<void> ConnectorStore::sync(TaskSource source, std::vector<TaskRecord> tasks, std::vector<Project> projects) {
    auto body = [self = shared_from_this(), source, tasks = std::move(tasks), projects = std::move(projects)] {
        self->syncNow(source, tasks, projects);
    };
    return onStore(*this, std::move(body));
}

asio::awaitable<void> ConnectorStore::syncWithTheirProjects(TaskSource source, std::vector<TaskRecord> tasks) {
    auto body = [self = shared_from_this(), source, tasks = std::move(tasks)] {
        self->syncNow(source, tasks, SessionFormatting::projects(tasks, self->agentIdNow()));
    };
    return onStore(*this, std::move(body));
}

asio::awaitable<void> ConnectorStore::claimAll(TaskSource source, std::vector<Claim> claims, std::vector<std::string> gone,
                                               std::vector<Project> projects) {
    auto body = [self = shared_from_this(), source, claims = std::move(claims), gone = std::move(gone),
                 projects = std::move(projects)] {
        for (const Claim& claim : claims) {
            self->takeLiveOwnershipNow(claim.record.id, std::nullopt, true);
            self->upsertNow(claim.record, claim.notify);
        }
        for (const std::string& id : gone) self->forgetTaskNow(id);
        self->syncNow(source, {}, projects);
    };
    return onStore(*this, std::move(body));
}

asio::awaitable<void> ConnectorStore::publishSnapshot() {
    auto body = [self = shared_from_this()] { self->publishSnapshotNow(); };
    return onStore(*this, std::move(body));
}

asio::awaitable<bool> ConnectorStore::autoApproves(std::string taskId, std::optional<std::string> projectPath) {
    auto body = [self = shared_from_this(), taskId = std::move(taskId), projectPath = std::move(projectPath)] {
        return self->autoApprovesNow(taskId, projectPath ? std::optional<std::string_view>(*projectPath) : std::nullopt);
    };
    return onStore(*this, std::move(body));
}

asio::awaitable<void> ConnectorStore::setAgentWorkspace(std::optional<std::string> path, TaskSource source) {
    auto body = [self = shared_from_this(), path = std::move(path), source] { self->setAgentWorkspaceNow(path, source); };
    return onStore(*this, std::move(body));
}

asio::awaitable<void> ConnectorStore::setModels(std::vector<ModelOption> models, ConnectorKind kind) {
    auto body = [self = shared_from_this(), models = std::move(models), kind] {
        if (self->connectors().setModels(models, kind)) self->publishSnapshotNow();
    };
    return onStore(*this, std::move(body));
}

}  // namespace wendro
