// The records the admin answers carry, built from the host's services.
#include "WendroHostKit/Daemon/Daemon.hpp"

#include "WendroProtocol/RelayEnvironment.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/AgentSettingKeys.hpp"
#include "WendroConnectorKit/AgentContract/ConnectionCapabilities.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroAgentCore/Host/AgentSettings.hpp"
#include "WendroAgentCore/Host/HostConnectorControl.hpp"
#include "WendroAgentCore/Host/HostLifecycle.hpp"
#include "WendroAgentCore/Host/HostPhones.hpp"
#include "WendroAgentCore/Host/HostRelayLink.hpp"
#include "WendroAgentCore/Host/HostStatusView.hpp"
#include "WendroAgentCore/Orchestration/BuiltInAgents.hpp"
#include "WendroAgentCore/Orchestration/BuiltInConnectors.hpp"
#include "WendroHostKit/Daemon/DaemonRequests.hpp"

#include "WendroVersion.hpp"

#include <algorithm>
#include <cmath>

namespace wendro {

namespace {

std::string connectionText(const RelayConnectionState& state) {
    switch (state.value) {
    case RelayConnectionState::Case::incompatible: return "incompatible";
    case RelayConnectionState::Case::disconnected: return "disconnected";
    case RelayConnectionState::Case::connecting: return "connecting";
    case RelayConnectionState::Case::connected: return "connected";
    case RelayConnectionState::Case::awaitingClaim: return "waitingForClaim";
    case RelayConnectionState::Case::replaced: return "replaced";
    case RelayConnectionState::Case::revoked: return "revoked";
    }
    return "disconnected";
}

// The first `count` code points.
std::string prefix(const std::string& text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

using AgentEntry = AgentSettingKeys::Entry;

bool hooksInstalled(const AgentSlot& agent) {
    const AgentHooks* hooks = agent.extension<AgentHooks>();
    return hooks && hooks->installed && hooks->installed();
}

std::optional<AgentSettingValue> shownValue(const AgentSlot& agent, const AgentEntry& entry, const AgentSettings& settings) {
    switch (entry.shows) {
    case AgentEntry::Shows::agentHome: return settings.agentHomePath();
    case AgentEntry::Shows::hooksInstalled: return hooksInstalled(agent);
    case AgentEntry::Shows::text: return entry.value ? entry.value().value_or("") : "";
    case AgentEntry::Shows::optionalText:
        if (auto value = entry.value ? entry.value() : std::nullopt) return *value;
        return std::nullopt;
    }
    return std::nullopt;
}

std::string hooksName(const AgentSlot& agent) {
    const AgentHooks* hooks = agent.extension<AgentHooks>();
    return hooks ? hooks->name : "hooks";
}

// An agent's value the update changes.
struct AgentChange {
    const AgentSlot* agent;
    const AgentEntry* entry;
    const AgentSettingValue* value;
};

// In the rows' order.
std::vector<AgentChange> agentChanges(const SettingsUpdate& update) {
    std::vector<AgentChange> changes;
    for (const AgentSlot& agent : builtInAgentSlots())
        if (const auto* keys = agent.extension<AgentSettingKeys>())
            for (const AgentEntry& entry : keys->entries)
                if (auto found = update.agents.find(entry.key); found != update.agents.end())
                    changes.push_back({&agent, &entry, &found->second});
    return changes;
}

// The new agent home of a change that sets one.
const std::string* newHome(const AgentChange& change) {
    return change.entry->shows == AgentEntry::Shows::agentHome ? std::get_if<std::string>(change.value) : nullptr;
}

}  // namespace

HostStatus Daemon::makeStatus(const StatusSources& sources, const AgentSettings& settings, bool relayLocked) {
    HostStatus s;
    s.version = programVersion;
    s.ready = sources.lifecycle.isReady();
    s.paired = sources.relayLink.isPaired();
    s.connection = connectionText(sources.relayLink.state());
    s.summary = sources.status.statusText();
    s.lastError = sources.lifecycle.lastError();
    for (const auto& info : sources.status.connectors().connectorInfos())
        s.connectors.push_back(ConnectorStatus{.kind = std::string(rawValue(info.kind)),
                                               .connectorId = info.connectorId,
                                               .name = info.displayName,
                                               .available = info.available,
                                               .enabled = info.enabled,
                                               .summary = sources.status.connectorSummary(info),
                                               .health = std::string(rawValue(info.status)),
                                               .taskCount = info.taskCount});
    s.phones = static_cast<std::int64_t>(sources.phones.pairedClients().size());
    const auto& phoneTasks = sources.status.connectors().phoneTasks();
    s.runningTasks = static_cast<std::int64_t>(std::count_if(
        phoneTasks.begin(), phoneTasks.end(), [](const TaskRecord& t) { return t.status == TaskStatus::running; }));
    s.pendingCount = sources.status.tasks().pendingCount();
    s.terminalSessions = sources.status.terminalSessionCount();
    switch (sources.relayLink.pairingStage()) {
    case PairingStage::idle: s.pairingStage = "idle"; break;
    case PairingStage::awaitingClaim: s.pairingStage = "awaitingClaim"; break;
    case PairingStage::claimed: s.pairingStage = "claimed"; break;
    }
    if (const auto& credentials = sources.relayLink.credentials()) {
        s.agentId = credentials->agentId;
        s.relayURL = credentials->relayURL.text;
    } else {
        s.relayURL = settings.relayURLString();
    }
    s.keyFingerprint = sources.relayLink.keyFingerprint();
    s.relayLocked = relayLocked;
    return s;
}

HostSettings Daemon::makeSettings(const AgentSettings& settings, const std::string& home) {
    HostSettings s;
    s.relayURL = settings.relayURLString();
    s.projectsRoot = settings.projectsRootPath();
    s.defaultProjectsRoot = PlatformPath::join(home, "WendroProjects");
    s.pollIntervalSeconds = settings.pollIntervalSeconds();
    for (const AgentSlot& agent : builtInAgentSlots())
        if (const auto* keys = agent.extension<AgentSettingKeys>())
            for (const AgentEntry& entry : keys->entries)
                if (auto value = shownValue(agent, entry, settings)) s.agents.emplace(entry.key, std::move(*value));
    s.developerMode = settings.developerMode();
    return s;
}

std::optional<std::string> Daemon::applySettingsUpdate(const SettingsUpdate& update, HostConnectorControl& control,
                                                       const HostLifecycle& lifecycle, AgentSettings& settings) {
    const std::vector<AgentChange> changes = agentChanges(update);
    std::vector<const std::string*> paths{update.projectsRoot ? &*update.projectsRoot : nullptr};
    for (const AgentChange& change : changes) paths.push_back(newHome(change));
    for (const std::string* path : paths)
        if (path && !path->starts_with("/")) return "要写绝对路径：" + *path;
    if (update.pollIntervalSeconds && !(*update.pollIntervalSeconds >= 1 && *update.pollIntervalSeconds <= 30))
        return "轮询间隔要在 1 到 30 秒之间";
    if (update.projectsRoot) {
        settings.setProjectsRootPath(*update.projectsRoot);
        control.projectsRootChanged();
    }
    for (const AgentChange& change : changes)
        if (const std::string* home = newHome(change)) {
            settings.setAgentHomePath(*home);
            settings.save();
            control.agentHomeChanged();
        }
    if (update.pollIntervalSeconds) {
        settings.setPollIntervalSeconds(std::round(*update.pollIntervalSeconds));
        settings.save();
    }
    if (update.developerMode && *update.developerMode != settings.developerMode()) {
        settings.setDeveloperMode(*update.developerMode);
        settings.save();
    }
    for (const AgentChange& change : changes) {
        const bool* wanted = change.entry->shows == AgentEntry::Shows::hooksInstalled ? std::get_if<bool>(change.value)
                                                                                      : nullptr;
        if (!wanted || *wanted == hooksInstalled(*change.agent)) continue;
        control.setHooksInstalled(*wanted);
        if (hooksInstalled(*change.agent) != *wanted)
            return lifecycle.lastError().value_or(std::string("没能") + (*wanted ? "安装" : "卸载") + " " +
                                                  hooksName(*change.agent));
    }
    return std::nullopt;
}

std::pair<std::vector<PhoneTaskInfo>, std::map<std::string, std::int64_t>> Daemon::makePhoneTasks(
    const std::vector<TaskRecord>& tasks) {
    std::vector<const TaskRecord*> sorted;
    for (const auto& task : tasks) sorted.push_back(&task);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TaskRecord* a, const TaskRecord* b) { return a->updatedAt > b->updatedAt; });
    std::vector<PhoneTaskInfo> list;
    std::map<std::string, std::int64_t> counts;
    for (const TaskRecord* task : sorted) {
        std::string key = task->connectorRef().description();
        if (++counts[key] > 30) continue;
        bool busy = isActive(task->status);
        const BuiltInAgent* agent = builtInAgent(connectorKind(task->source));
        bool resumable = agent && agent->resumesAtComputer;
        list.push_back(PhoneTaskInfo{.id = task->id,
                                     .connector = key,
                                     .title = prefix(task->title, 80),
                                     .projectName = task->projectName,
                                     .updatedAt = task->updatedAt,
                                     .status = std::string(rawValue(task->status)),
                                     .canContinue = resumable && !busy});
    }
    return {std::move(list), std::move(counts)};
}

std::string Daemon::relayKey(const URL& url) {
    std::string key = UnicodeText::asciiLowercased(url.scheme) + "://" + UnicodeText::asciiLowercased(url.host.value_or(""));
    if (url.port) key += ":" + std::to_string(*url.port);
    std::string path = url.path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    return key + path;
}

bool Daemon::sameRelay(const URL& a, const URL& b) {
    RelayEnvironment x(a), y(b);
    if (x.kind() != y.kind()) return false;
    if (x.kind() != RelayEnvironment::Kind::custom) return true;
    return relayKey(a) == relayKey(b);
}

}  // namespace wendro
