#include "WendroConnectors/Acp/AcpHub.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"

#include <algorithm>
#include <stdexcept>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::acp); }

JSONValue refusal(std::string reason) {
    return JSONValue::object({{"accepted", JSONValue(false)}, {"reason", JSONValue(std::move(reason))}});
}

}  // namespace

std::shared_ptr<AcpHub> AcpHub::make(Options options) {
    if (!options.clock) throw std::invalid_argument("the ACP hub needs a clock");
    return std::shared_ptr<AcpHub>(new AcpHub(std::move(options)));
}

AcpHub::AcpHub(Options options) : options_(std::move(options)) {}

std::shared_ptr<AcpConnector> AcpHub::connector(const std::string& id) const {
    auto it = connectors_.find(id);
    return it == connectors_.end() ? nullptr : it->second;
}

std::string AcpHub::overCapacityText() const {
    return "Wendro 最多同时接入 " + std::to_string(options_.registry->acpCapacity()) + " 个 ACP agent，这个没排上";
}

bool AcpHub::isEnabled(const std::string& id) const { return options_.registry->isAcpEnabled(id); }

// The host's own view first, then the phone's snapshot.
asio::awaitable<void> AcpHub::publishSnapshot() {
    if (options_.refreshHost) co_await options_.refreshHost();
    options_.store->publishSnapshotNow();
}

// --- connectors ----------------------------------------------------------------------------------

asio::awaitable<void> AcpHub::healthOf(std::weak_ptr<AcpHub> hub, std::string id, std::string token,
                                       ConnectorInfo::Status status, std::optional<std::string> message, bool duringLaunch) {
    if (auto self = hub.lock())
        co_await self->recordHealth(std::move(id), std::move(token), status, std::move(message), duringLaunch);
}

asio::awaitable<void> AcpHub::tasksOf(std::weak_ptr<AcpHub> hub) {
    if (auto self = hub.lock()) co_await self->publishTasks();
}

std::shared_ptr<AcpConnector> AcpHub::makeConnector(const AcpAgentSpec& spec) {
    std::string token = RandomID::uuid();
    tokens_[spec.id] = token;
    std::weak_ptr<AcpHub> weak = weak_from_this();
    AcpConnector::HealthSink onHealth = [weak, token](std::string id, ConnectorInfo::Status status,
                                                      std::optional<std::string> message, bool duringLaunch) {
        return healthOf(weak, std::move(id), token, status, std::move(message), duringLaunch);
    };
    AcpConnector::TasksChanged onTasks = [weak] { return tasksOf(weak); };
    return options_.makeConnector(spec, std::move(onHealth), std::move(onTasks));
}

void AcpHub::removeConnector(const std::string& id) {
    connectors_.erase(id);
    lastEnabled_.erase(id);
    tokens_.erase(id);
    health_.erase(id);
    verified_.erase(id);
    unverified_.erase(id);
    lastListRefresh_.erase(id);
    std::erase_if(reverseLinks_, [&](const auto& link) { return link.second.agentId == id; });
}

asio::awaitable<void> AcpHub::reconcile(std::vector<AcpAgentSpec> specs) {
    if (isShutDown_) co_return;
    std::map<std::string, AcpAgentSpec> next;
    std::vector<std::string> order;
    for (auto& spec : specs) {
        const std::string id = spec.id;
        if (next.emplace(id, std::move(spec)).second) order.push_back(id);
    }

    std::vector<std::shared_ptr<AcpConnector>> removed;
    for (auto it = connectors_.begin(); it != connectors_.end();) {
        const std::string id = it->first;
        auto connector = it->second;
        ++it;
        if (next.count(id)) continue;
        removed.push_back(connector);
        removeConnector(id);
    }

    std::vector<std::string> changed;
    for (const auto& id : order) {
        const auto& spec = next.at(id);
        auto old = specs_.find(id);
        if (old != specs_.end() && connectors_.count(id)) {
            if (old->second == spec) continue;
            changed.push_back(id);
            unverified_.erase(id);  // a changed registry agent gets another chance
            if (old->second.launchCommandDiffers(spec)) {
                verified_.erase(id);
                health_.erase(id);
                lastListRefresh_.erase(id);
            }
            continue;
        }
        auto made = makeConnector(spec);
        connectors_[id] = std::move(made);
        if (isEnabled(id)) lastEnabled_.insert(id);
    }
    specs_ = std::move(next);
    specOrder_ = std::move(order);

    if (publishAgents()) co_await publishSnapshot();
    for (const auto& connector : removed) co_await connector->stop();
    for (const auto& id : changed) {
        auto connector = this->connector(id);
        auto spec = specs_.find(id);
        if (connector && spec != specs_.end()) connector->updateSpec(spec->second);
    }
    resumeRefreshLoop();
    co_await publishTasks();
}

asio::awaitable<void> AcpHub::applyEnabledAgents() {
    if (isShutDown_) co_return;
    std::set<std::string> enabled;
    for (const auto& [id, connector] : connectors_)
        if (isEnabled(id)) enabled.insert(id);
    std::set<std::string> newlyEnabled;
    std::set_difference(enabled.begin(), enabled.end(), lastEnabled_.begin(), lastEnabled_.end(),
                        std::inserter(newlyEnabled, newlyEnabled.end()));
    lastEnabled_ = enabled;
    resumeRefreshLoop();

    std::vector<std::shared_ptr<AcpConnector>> stopping;
    for (const auto& [id, connector] : connectors_)
        if (!enabled.count(id) && !isHidden(id)) stopping.push_back(connector);
    for (const auto& connector : stopping) co_await connector->stop();
    co_await publishTasks();

    const auto now = options_.clock->now();
    for (const auto& id : newlyEnabled) {
        auto connector = this->connector(id);
        if (isShutDown_ || !connector || isHidden(id) || !isEnabled(id)) continue;
        lastListRefresh_[id] = now;
        spawnTask(options_.executor, "acp.enabledListRefresh", refreshList(connector));
    }
}

asio::awaitable<void> AcpHub::refreshList(std::shared_ptr<AcpConnector> connector) { co_await connector->refreshSessionList(); }

asio::awaitable<void> AcpHub::stopAll() {
    refreshTask_.cancel();
    refreshTask_ = TaskHandle();
    refreshLoopRunning_ = false;
    refreshPausedBeat_.reset();
    std::vector<std::shared_ptr<AcpConnector>> all;
    for (const auto& [id, connector] : connectors_) all.push_back(connector);
    for (const auto& connector : all) co_await connector->stop();
}

asio::awaitable<void> AcpHub::stopAllProcesses() {
    if (isShutDown_) co_return;
    std::vector<std::shared_ptr<AcpConnector>> all;
    for (const auto& [id, connector] : connectors_) all.push_back(connector);
    for (const auto& connector : all) co_await connector->stopProcess();
}

asio::awaitable<void> AcpHub::shutdown() {
    isShutDown_ = true;
    refreshTask_.cancel();
    refreshTask_ = TaskHandle();
    refreshLoopRunning_ = false;
    refreshPausedBeat_.reset();
    std::vector<std::shared_ptr<AcpConnector>> all;
    for (const auto& [id, connector] : connectors_) all.push_back(connector);
    for (const auto& connector : all) co_await connector->shutdown();
}

std::set<std::string> AcpHub::runningAgentIds() const {
    std::set<std::string> ids;
    if (isShutDown_) return ids;
    for (const auto& [id, connector] : connectors_)
        if (connector->isRunning() && !isHidden(id) && isEnabled(id)) ids.insert(id);
    return ids;
}

// --- health and publication --------------------------------------------------------------------

asio::awaitable<void> AcpHub::recordHealth(std::string id, std::string token, ConnectorInfo::Status status,
                                           std::optional<std::string> message, bool duringLaunch) {
    auto known = tokens_.find(id);
    if (known == tokens_.end() || known->second != token) co_return;  // a replaced connector
    auto spec = specs_.find(id);
    if (spec == specs_.end()) co_return;
    // Only an error while starting hides an agent that never worked.
    if (duringLaunch && status == ConnectorInfo::Status::error && spec->second.origin == AcpAgentSpec::Origin::registry &&
        !verified_.count(id)) {
        if (!unverified_.insert(id).second) co_return;
        health_.erase(id);
        log().notice("acp registry agent ", logPublic(id), " failed its first handshake; hidden");
        if (publishAgents()) co_await publishSnapshot();
        co_await publishTasks();
        co_return;
    }
    if (status != ConnectorInfo::Status::error) {
        verified_.insert(id);
        unverified_.erase(id);
    }
    health_[id] = Health{status, std::move(message)};
    if (publishAgents()) co_await publishSnapshot();
}

bool AcpHub::publishAgents() {
    std::vector<ConnectorRegistry::AcpEntry> entries;
    for (const auto& id : specOrder_) {
        auto spec = specs_.find(id);
        if (spec == specs_.end() || isHidden(id)) continue;
        auto health = health_.find(id);
        entries.push_back(
            ConnectorRegistry::AcpEntry{id, spec->second.name, spec->second.defaultEnabled, canStartTask(spec->second),
                                        health == health_.end() ? ConnectorInfo::Status::ok : health->second.status,
                                        health == health_.end() ? std::nullopt : health->second.message});
    }
    const std::size_t capacity = options_.registry->acpCapacity();
    std::set<std::string> over;
    const bool changed = options_.registry->setAcpEntries(entries);
    if (entries.size() > capacity) {
        const auto listed = options_.registry->acpIds();
        for (const auto& entry : entries)
            if (std::find(listed.begin(), listed.end(), entry.id) == listed.end()) over.insert(entry.id);
    }
    // Kept and routed to the capacity text, not shown as switched off.
    if (over != overCapacity_) {
        for (const auto& id : over)
            if (!overCapacity_.count(id))
                log().notice("acp agent ", logPublic(id), " is over the capacity of ", logPublic(capacity));
        overCapacity_ = std::move(over);
    }
    return changed;
}

asio::awaitable<void> AcpHub::publishTasks() {
    const std::uint64_t generation = ++reconcileGeneration_;
    std::vector<TaskRecord> tasks;
    std::set<std::string> settled;
    std::vector<std::pair<std::string, std::shared_ptr<AcpConnector>>> listed;
    for (const auto& [id, connector] : connectors_)
        if (!isHidden(id) && isEnabled(id)) listed.emplace_back(id, connector);
    for (const auto& [id, connector] : listed) {
        if (connector->isSessionListSettled()) settled.insert(id);
        auto records = co_await connector->listTasks();
        tasks.insert(tasks.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    }
    const std::string agentId = options_.store->agentIdNow();
    if (generation != reconcileGeneration_) co_return;  // a later publication is under way
    auto projects = SessionFormatting::projects(tasks, agentId);
    options_.store->syncAcpNow(tasks, projects, settled);
}

// --- refresh loop --------------------------------------------------------------------------------

void AcpHub::startRefreshLoop() {
    if (refreshLoopRunning_ || isShutDown_) return;
    refreshLoopRunning_ = true;
    refreshTask_ = spawnTask(options_.executor, "acp.refreshLoop", refreshLoop(weak_from_this(), options_.clock, std::nullopt));
}

bool AcpHub::refreshHasNothingToDo() const {
    for (const auto& [id, connector] : connectors_)
        if (!isHidden(id) && isEnabled(id)) return false;
    return true;
}

void AcpHub::resumeRefreshLoop() {
    if (!refreshPausedBeat_ || isShutDown_ || refreshHasNothingToDo()) return;
    const Clock::SteadyTime beat = *refreshPausedBeat_;
    refreshPausedBeat_.reset();
    refreshTask_ = spawnTask(options_.executor, "acp.refreshLoop", refreshLoop(weak_from_this(), options_.clock, beat));
}

asio::awaitable<void> AcpHub::refreshLoop(std::weak_ptr<AcpHub> hub, Clock* clock, std::optional<Clock::SteadyTime> beat) {
    Clock::SteadyTime next = beat.value_or(clock->steadyNow());
    while (next < clock->steadyNow()) next += refreshLoopInterval;
    for (;;) {
        co_await clock->sleepUntil(next);
        if (auto self = hub.lock(); self && self->refreshHasNothingToDo()) {
            self->refreshPausedBeat_ = next;
            co_return;
        }
        if (auto self = hub.lock()) co_await self->refreshLocalSessions();
        if (auto self = hub.lock()) co_await self->refreshStaleSessionLists(clock->now());
        if (hub.expired()) co_return;
        next = clock->steadyNow() + refreshLoopInterval;
    }
}

asio::awaitable<void> AcpHub::refreshLocalSessions() {
    if (isShutDown_) co_return;
    std::vector<std::shared_ptr<AcpConnector>> scanned;
    for (const auto& [id, connector] : connectors_)
        if (!isHidden(id) && isEnabled(id)) scanned.push_back(connector);
    for (const auto& connector : scanned) co_await connector->scanSessionDatabase();
}

asio::awaitable<void> AcpHub::refreshStaleSessionLists(Clock::WallTime now) {
    if (isShutDown_) co_return;
    std::vector<std::shared_ptr<AcpConnector>> due;
    for (const auto& [id, connector] : connectors_) {
        if (isHidden(id) || !isEnabled(id)) continue;
        auto last = lastListRefresh_.find(id);
        const auto interval = connector->isRunning() ? runningListRefreshInterval : idleListRefreshInterval;
        if (last != lastListRefresh_.end() && now - last->second < interval) continue;
        lastListRefresh_[id] = now;  // stamped first: a failed refresh waits for the next interval
        due.push_back(connector);
    }
    if (due.empty() || isShutDown_) co_return;
    co_await refreshDue(std::move(due));
}

asio::awaitable<void> AcpHub::refreshCounted(std::shared_ptr<AcpConnector> connector, std::shared_ptr<std::size_t> left,
                                             std::shared_ptr<OneShotContinuation<void>> all) {
    try {
        co_await connector->refreshSessionList();
    } catch (...) {
        // the connector logs its own failures
    }
    if (--*left == 0) all->resumeReturning();
}

// The due lists refresh side by side; returns when all have.
asio::awaitable<void> AcpHub::refreshDue(std::vector<std::shared_ptr<AcpConnector>> due) {
    auto all = OneShotContinuation<void>::create();
    auto left = std::make_shared<std::size_t>(due.size());
    auto executor = co_await asio::this_coro::executor;
    for (auto& connector : due) spawnTask(executor, "acp.listRefresh", refreshCounted(std::move(connector), left, all));
    co_await all->value();
}

// --- routing -----------------------------------------------------------------------------------

std::shared_ptr<AcpConnector> AcpHub::connectorForAgent(const std::string& agentId) const {
    if (isShutDown_) throw ConnectorError("Wendro 正在退出");
    auto found = connectors_.find(agentId);
    if (found == connectors_.end() || isHidden(agentId)) throw ConnectorError("本机没有这个 ACP agent：" + agentId);
    const auto listed = options_.registry->acpIds();
    if (std::find(listed.begin(), listed.end(), agentId) == listed.end()) throw ConnectorError(overCapacityText());
    if (!isEnabled(agentId)) {
        auto spec = specs_.find(agentId);
        throw ConnectorError((spec == specs_.end() ? agentId : spec->second.name) + " 已停用");
    }
    return found->second;
}

std::shared_ptr<AcpConnector> AcpHub::connectorForTask(const std::string& taskId) const {
    auto parts = AcpTaskID::parse(taskId);
    if (!parts) throw ConnectorError("无法识别的任务 id：" + taskId);
    return connectorForAgent(parts->connectorId);
}

bool AcpHub::canStartTask(const AcpAgentSpec& spec) const {
    if (spec.executable) return true;
    return std::any_of(reverseLinks_.begin(), reverseLinks_.end(),
                       [&](const auto& link) { return link.second.agentId == spec.id && link.second.capabilities.newSession; });
}

asio::awaitable<ConnectorOutcome> AcpHub::startTask(std::string, std::string, ImageFiles) {
    throw ConnectorError("缺少 connectorId：ACP 任务要指明发给哪个 agent");
    co_return ConnectorOutcome{};
}

asio::awaitable<void> AcpHub::checkCanStartTask(std::string agentId) {
    connectorForAgent(agentId);
    auto spec = specs_.find(agentId);
    if (spec == specs_.end() || !canStartTask(spec->second)) throw ConnectorError("这个 Agent 只能在电脑上发起任务");
    co_return;
}

asio::awaitable<ConnectorOutcome> AcpHub::startTaskForAgent(std::string agentId, std::string projectPath, std::string prompt,
                                                            ImageFiles images) {
    auto connector = connectorForAgent(agentId);
    co_return co_await connector->startTask(std::move(projectPath), std::move(prompt), std::move(images));
}

asio::awaitable<ConnectorOutcome> AcpHub::followUp(std::string taskId, std::string prompt, ImageFiles images) {
    auto connector = connectorForTask(taskId);
    co_return co_await connector->followUp(std::move(taskId), std::move(prompt), std::move(images));
}

asio::awaitable<ConnectorOutcome> AcpHub::answerApprovalWithAnswers(std::string taskId, std::string requestId,
                                                                    ApprovalDecision decision,
                                                                    std::optional<ApprovalAnswers> answers) {
    auto connector = connectorForTask(taskId);
    co_return co_await connector->approveWithAnswers(std::move(taskId), std::move(requestId), decision, std::move(answers));
}

asio::awaitable<ConnectorOutcome> AcpHub::interrupt(std::string taskId) {
    auto connector = connectorForTask(taskId);
    co_return co_await connector->interrupt(std::move(taskId));
}

asio::awaitable<MessageReader::Transcript> AcpHub::transcript(std::string taskId, std::int64_t limit) {
    auto connector = connectorForTask(taskId);
    auto window = co_await connector->messages(std::move(taskId), limit);
    co_return Transcript{std::move(window.entries), window.hasEarlier};
}

// --- reverse links -----------------------------------------------------------------------------

asio::awaitable<JSONValue> AcpHub::acceptHello(std::string linkId, JSONValue params, std::shared_ptr<JSONRPCPeer> peer,
                                               std::function<void()> close) {
    auto hello = AcpProtocol::decodeHello(params);
    if (!hello) throw JSONRPCError(JSONRPCError::invalidParams, "_wendro/hello 缺少 id 或 version");
    if (hello->version != helloVersion) co_return refusal("Wendro 只支持扩展版本 " + std::to_string(helloVersion));
    if (reverseLinks_.count(linkId)) co_return refusal("这条连接已经握过手了");
    if (isShutDown_) co_return refusal("Wendro 正在退出");
    const std::string id = hello->id;
    auto connector = this->connector(id);
    if (!connector) co_return refusal("Wendro 没有发现 id 为 " + id + " 的 agent（清单放进 ~/.wendro/agents/ 了吗？）");

    // Saying hello proves the agent works, even when it is refused below.
    verified_.insert(id);
    bool changed = unverified_.erase(id) > 0 && publishAgents();
    const auto ids = options_.registry->acpIds();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
        if (changed) co_await publishSnapshot();
        co_return refusal(overCapacityText());
    }
    if (!isEnabled(id)) {
        if (changed) co_await publishSnapshot();
        co_return refusal("用户在 Wendro 里停用了这个 agent");
    }

    reverseLinks_[linkId] = ReverseLinkInfo{id, hello->capabilities};
    changed = publishAgents() || changed;
    connector->attachReverseLink(linkId, AcpConnector::ReverseLink{std::move(peer), hello->capabilities, close});

    if (reverseLinks_.count(linkId) && this->connector(id) == connector && isEnabled(id)) {
        if (changed) co_await publishSnapshot();
        // The agent may have been hidden until now, with the refresh loop resting for want of one.
        resumeRefreshLoop();
        co_return JSONValue::object({{"accepted", JSONValue(true)}});
    }
    reverseLinks_.erase(linkId);
    if (co_await connector->detachReverseLink(linkId)) co_await publishTasks();
    if (close) close();
    changed = publishAgents() || changed;
    if (changed) co_await publishSnapshot();
    co_return refusal("这个 agent 已被停用或移除");
}

asio::awaitable<JSONValue> AcpHub::handleReverseRequest(std::string linkId, std::string method, JSONValue params) {
    auto link = reverseLinks_.find(linkId);
    auto connector = link == reverseLinks_.end() ? nullptr : this->connector(link->second.agentId);
    if (!connector) throw JSONRPCError(JSONRPCError::invalidParams, "请先发 _wendro/hello");
    co_return co_await connector->handlePermissionRequest(std::move(method), std::move(params), std::move(linkId));
}

asio::awaitable<void> AcpHub::handleReverseNotification(std::string linkId, std::string method, JSONValue params) {
    auto link = reverseLinks_.find(linkId);
    auto connector = link == reverseLinks_.end() ? nullptr : this->connector(link->second.agentId);
    if (!connector) co_return;
    co_await connector->handleSessionUpdate(std::move(method), std::move(params), std::move(linkId));
}

asio::awaitable<void> AcpHub::reverseLinkClosed(std::string linkId) {
    auto link = reverseLinks_.find(linkId);
    if (link == reverseLinks_.end()) co_return;
    const std::string agentId = link->second.agentId;
    reverseLinks_.erase(link);
    auto connector = this->connector(agentId);
    if (!connector) co_return;
    if (publishAgents()) co_await publishSnapshot();
    if (co_await connector->detachReverseLink(std::move(linkId))) co_await publishTasks();
}

}  // namespace wendro
