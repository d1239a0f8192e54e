#pragma once

// Fakes of what the dispatcher meets outside itself: the task store, connectors (scripted
// outcomes, errors, and gates that hold a call until the test releases it), readers and
// host services; and a driver that runs coroutines on one io_context.

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro::test {

namespace asio = boost::asio;

// Holds a fake's call until released; released gates let every later call through at once.
class Gate {
public:
    asio::awaitable<void> pass() {
        if (open_) co_return;
        auto waiter = std::make_shared<Channel<bool>>(1);
        waiters_.push_back(waiter);
        co_await waiter->receive();
    }
    void open() {
        open_ = true;
        for (auto& w : waiters_) w->send(true);
        waiters_.clear();
    }
    std::size_t waiting() const { return waiters_.size(); }

private:
    bool open_ = false;
    std::vector<std::shared_ptr<Channel<bool>>> waiters_;
};

inline asio::awaitable<void> passGate(std::shared_ptr<Gate> gate) {
    if (gate) co_await gate->pass();
}

// The built-in agents' capabilities as the table of agents gives them.
inline AgentCapabilityTable builtInCapabilities() {
    const AgentCapabilities codingAgent{.autoApprove = true, .images = true, .deletesDesktopSessions = true};
    return {{ConnectorKind::codex, codingAgent},
            {ConnectorKind::claude, codingAgent},
            {ConnectorKind::hermes, {}},
            {ConnectorKind::pi, {}},
            {ConnectorKind::openclaw, {.startsWithoutFolder = true}},
            {ConnectorKind::dsh, {}},
            {ConnectorKind::acp, {.images = true}}};
}

struct FakeStore final : DispatcherStore {
    std::string host = "host-1";
    std::map<std::string, TaskRecord> tasks;
    std::set<std::string> hidden;
    std::set<std::string> keptByHost;
    std::vector<std::string> hideOrder;
    std::map<std::string, std::vector<std::string>> worktrees;
    std::map<std::string, std::string> projects;  // folder -> project
    std::vector<std::pair<bool, std::string>> autoApprovals;
    std::multiset<std::string> owners;
    std::vector<std::string> ownershipLog;
    std::vector<std::pair<std::string, std::int64_t>> turnMarks;
    std::map<std::string, std::int64_t> turnEnds;
    std::vector<Event> events;
    std::vector<std::string> enableCalls;
    std::vector<std::string> removedProjects;
    std::string home = "/root";
    std::optional<std::string> root;
    bool projectParent = true;
    bool failEnable = false;
    ConnectorRegistry registry{ConnectorDescriptor::placeholders()};

    asio::awaitable<std::string> agentId() override { co_return host; }
    asio::awaitable<std::optional<TaskRecord>> task(std::string id) override {
        auto it = tasks.find(id);
        if (it == tasks.end() || hidden.contains(id)) co_return std::nullopt;
        co_return it->second;
    }
    asio::awaitable<bool> isHidden(std::string id) override { co_return hidden.contains(id); }
    asio::awaitable<bool> keptOnlyByHost(std::string id) override { co_return keptByHost.contains(id); }
    asio::awaitable<void> hideTask(std::string id) override {
        hidden.insert(id);
        hideOrder.push_back(id);
        tasks.erase(id);
        co_return;
    }
    asio::awaitable<std::optional<TaskRecord>> taskAwaiting(std::string requestId) override {
        for (auto& [id, t] : tasks)
            if (!hidden.contains(id) && t.pendingRequest && t.pendingRequest->id == requestId) co_return t;
        co_return std::nullopt;
    }
    asio::awaitable<std::vector<TaskRecord>> tasksInFolder(std::string folder) override {
        std::vector<TaskRecord> list;
        for (auto& [id, t] : tasks) {
            const std::string& f = t.workingDirectory();
            if (f == folder || f.starts_with(folder + "/")) list.push_back(t);
        }
        co_return list;
    }
    asio::awaitable<std::vector<std::string>> worktreePaths(std::string project) override { co_return worktrees[project]; }
    asio::awaitable<std::optional<std::string>> projectPath(std::string folder) override {
        auto it = projects.find(folder);
        if (it == projects.end()) co_return std::nullopt;
        co_return it->second;
    }
    asio::awaitable<void> setAutoApprove(bool on, std::string project) override {
        autoApprovals.emplace_back(on, project);
        co_return;
    }
    asio::awaitable<void> removeProject(std::string path) override {
        if (!projects.contains(path)) throw ConnectorError("本机没有这个项目");
        removedProjects.push_back(path);
        co_return;
    }
    asio::awaitable<bool> takeLiveOwnership(std::string id) override {
        const bool took = !owners.contains(id);
        if (took) owners.insert(id);
        ownershipLog.push_back("take " + id);
        co_return took;
    }
    asio::awaitable<void> releaseLiveOwnership(std::string id) override {
        if (auto it = owners.find(id); it != owners.end()) owners.erase(it);
        ownershipLog.push_back("release " + id);
        co_return;
    }
    asio::awaitable<bool> savePhoneStarted(std::string id) override {
        phoneStarted.push_back(id);
        co_return savesPhoneStarted;
    }
    std::vector<std::string> phoneStarted;
    bool savesPhoneStarted = true;
    asio::awaitable<void> markWendroTurn(std::string id, std::int64_t before) override {
        turnMarks.emplace_back(id, before);
        co_return;
    }
    asio::awaitable<std::int64_t> turnEndCount(std::string id) override { co_return turnEnds[id]; }
    asio::awaitable<CommandResult> handleSetConnectorEnabled(Command command) override {
        enableCalls.push_back(command.id);
        if (failEnable) throw std::runtime_error("settings not writable");
        CommandResult r;
        r.commandId = command.id;
        r.ok = true;
        r.finishedAt = "2026-01-01T00:00:00Z";
        co_return r;
    }
    asio::awaitable<void> reportSystemPermission(SystemPermissionNotice, std::optional<std::string>, std::string) override {
        co_return;
    }
    asio::awaitable<void> publish(Event event) override {
        events.push_back(std::move(event));
        co_return;
    }
    asio::awaitable<std::string> homeDirectory() override { co_return home; }
    asio::awaitable<std::optional<std::string>> projectsRoot() override { co_return root; }
    asio::awaitable<bool> supportsProjectParent() override { co_return projectParent; }
    ConnectorRegistry& connectorRegistry() override { return registry; }

    TaskRecord& addTask(const std::string& id, TaskStatus status = TaskStatus::completed,
                        const std::string& folder = "/work/project") {
        TaskRecord t;
        t.id = id;
        t.agentId = host;
        t.source = taskSource(*connectorKindOfTaskId(id));
        t.title = "title of " + id;
        t.projectPath = folder;
        t.status = status;
        return tasks[id] = t;
    }
};

// One scripted connector; also the ACP hub when its kind is acp.
struct FakeConnector final : MultiAgentConnector {
    ConnectorKind kind_;
    bool owns = true;
    std::vector<std::string> calls;
    ConnectorOutcome outcome{.taskId = "native-1", .retainsLiveOwnership = false, .runsUnderWendro = true};
    std::exception_ptr failure;
    std::shared_ptr<Gate> gate;
    std::vector<ImageFiles> images;
    std::vector<std::string> workingFolders;

    explicit FakeConnector(ConnectorKind kind) : kind_(kind) {}

    ConnectorKind kind() const override { return kind_; }
    bool ownsAgentProcess() const override { return owns; }

    asio::awaitable<void> step(std::string call) {
        calls.push_back(std::move(call));
        co_await passGate(gate);
        if (failure) std::rethrow_exception(failure);
    }
    asio::awaitable<ConnectorOutcome> startTask(std::string path, std::string, ImageFiles files) override {
        workingFolders.push_back(path);
        images.push_back(files);
        co_await step("start " + path);
        co_return outcome;
    }
    asio::awaitable<ConnectorOutcome> followUp(std::string taskId, std::string, ImageFiles) override {
        co_await step("followUp " + taskId);
        ConnectorOutcome o = outcome;
        if (o.taskId == "native-1") o.taskId = taskId;
        co_return o;
    }
    // What answers and interrupts report; by default the command's task, ownership released.
    std::optional<ConnectorOutcome> taskOutcome;
    ConnectorOutcome taskOperationOutcome(const std::string& taskId) const {
        return taskOutcome ? *taskOutcome : ConnectorOutcome{.taskId = taskId};
    }
    asio::awaitable<ConnectorOutcome> answerApproval(std::string taskId, std::string requestId, ApprovalDecision) override {
        co_await step("approve " + taskId + " " + requestId);
        co_return taskOperationOutcome(taskId);
    }
    asio::awaitable<ConnectorOutcome> interrupt(std::string taskId) override {
        co_await step("interrupt " + taskId);
        co_return taskOperationOutcome(taskId);
    }
    asio::awaitable<void> deleteDesktopSession(std::string taskId) override {
        if (kind_ != ConnectorKind::codex && kind_ != ConnectorKind::claude) {
            co_await TaskConnector::deleteDesktopSession(taskId);
        }
        co_await step("delete " + taskId);
    }
    asio::awaitable<void> archiveOnProjectRemoval(std::string taskId) override {
        calls.push_back("archive " + taskId);
        co_return;
    }
    asio::awaitable<void> checkCanStartTask(std::string agentId) override {
        calls.push_back("check " + agentId);
        co_return;
    }
    asio::awaitable<ConnectorOutcome> startTaskForAgent(std::string agentId, std::string path, std::string,
                                                        ImageFiles) override {
        co_await step("startAgent " + agentId + " " + path);
        co_return outcome;
    }
};

struct FakeReader final : MessageReader {
    ConnectorKind kind_;
    MessageReader::Transcript transcript_;
    std::vector<std::int64_t> limits;
    explicit FakeReader(ConnectorKind kind) : kind_(kind) {}
    ConnectorKind kind() const override { return kind_; }
    asio::awaitable<Transcript> transcript(std::string, std::int64_t limit) override {
        limits.push_back(limit);
        co_return transcript_;
    }
};

struct FakeRestarter final : ConnectorRestarting {
    std::shared_ptr<Gate> gate;
    std::vector<ConnectorRef> restarts;
    std::exception_ptr failure;
    bool inProgress = false;
    asio::awaitable<void> restart(ConnectorRef ref) override {
        restarts.push_back(ref);
        co_await passGate(gate);
        if (failure) std::rethrow_exception(failure);
    }
    asio::awaitable<bool> isControlInProgress(ConnectorRef) override { co_return inProgress; }
};

struct FakeWorktrees final : WorktreeManaging {
    std::map<std::string, ManagedWorktree> managed;  // folder -> worktree
    WorktreeMergeOutcome outcome = WorktreeMergeOutcome::merged;
    std::shared_ptr<Gate> mergeGate;
    std::vector<std::string> log;
    std::optional<WorktreeCreation> creation;
    asio::awaitable<std::optional<WorktreeCreation>> createWorktree(std::string folder) override {
        log.push_back("create " + folder);
        co_return creation;
    }
    asio::awaitable<void> removeWorktree(ManagedWorktree w) override {
        log.push_back("remove " + w.path);
        co_return;
    }
    asio::awaitable<std::optional<ManagedWorktree>> managedWorktree(std::string folder) override {
        auto it = managed.find(folder);
        if (it == managed.end()) co_return std::nullopt;
        co_return it->second;
    }
    asio::awaitable<WorktreeMergeOutcome> mergeWorktree(ManagedWorktree w, std::string title) override {
        log.push_back("merge " + w.path + " " + title);
        co_await passGate(mergeGate);
        co_return outcome;
    }
};

struct FakeFiles final : FileFetching {
    std::map<std::string, Artifact> fetched;
    std::vector<std::string> contents;
    asio::awaitable<Artifact> fetchFile(std::string path, UniqueFd file) override {
        char buffer[256];
        const ssize_t n = ::pread(file.get(), buffer, sizeof buffer, 0);
        contents.push_back(n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string());
        Artifact a;
        a.id = "artifact-" + std::to_string(fetched.size() + 1);
        a.title = path;
        fetched[path] = a;
        co_return a;
    }
    asio::awaitable<std::optional<Artifact>> cachedFetch(std::string path) override {
        auto it = fetched.find(path);
        if (it == fetched.end()) co_return std::nullopt;
        co_return it->second;
    }
};

// Runs coroutines on one io_context, the test thread driving it.
struct Driver {
    asio::io_context io;

    template <class T>
    std::shared_ptr<std::optional<T>> start(asio::awaitable<T> op) {
        auto out = std::make_shared<std::optional<T>>();
        asio::co_spawn(io, std::move(op), [out](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            *out = std::move(value);
        });
        return out;
    }
    void drain() { testsupport::settle(io); }
    template <class T>
    T run(asio::awaitable<T> op) {
        return testsupport::runAwaitable(io, std::move(op));
    }
    // For operations finished by other threads.
    template <class T>
    T runUntilDone(asio::awaitable<T> op) {
        return testsupport::runAwaitable(io, std::move(op));
    }
    void runVoid(asio::awaitable<void> op) { testsupport::runAwaitable(io, std::move(op)); }
};

inline Command commandFromJSON(const std::string& json) { return ProtocolJSON::decode<Command>(json); }

}  // namespace wendro::test
