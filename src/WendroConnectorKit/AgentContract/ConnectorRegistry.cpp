#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"

#include "WendroProtocol/UnicodeText.hpp"

#include <algorithm>
#include <memory>

namespace wendro {
namespace {

std::string cut(std::string_view text, std::size_t limit) { return std::string(UnicodeText::characterPrefix(text, limit)); }

// By display name in the localized order, ties by id.
bool displayNameOrder(const ConnectorRegistry::AcpEntry& a, const ConnectorRegistry::AcpEntry& b) {
    const int order = UnicodeText::compareLocalized(a.displayName, b.displayName);
    if (order != 0) return order < 0;
    return a.id < b.id;
}

}  // namespace

std::vector<ConnectorDescriptor> ConnectorDescriptor::placeholders() {
    std::vector<ConnectorDescriptor> out;
    for (auto kind : allCases<ConnectorKind>()) {
        if (kind == ConnectorKind::acp) continue;
        out.push_back({kind, std::string(rawValue(kind)), true, true, [] {
                           return ConnectorProbe{true, ConnectorInfo::Status::ok, std::nullopt, true};
                       }});
    }
    return out;
}

ConnectorRegistry::ConnectorRegistry(std::vector<ConnectorDescriptor> descriptors,
                                     const std::map<ConnectorKind, bool>& savedEnabled,
                                     std::map<std::string, bool> savedAcpEnabled, Probing probing)
    : acpEnabled_(std::move(savedAcpEnabled)) {
    std::set<ConnectorKind> seen;
    for (auto& d : descriptors)
        if (seen.insert(d.kind).second) descriptors_.push_back(std::move(d));
    for (const auto& d : descriptors_) {
        auto saved = savedEnabled.find(d.kind);
        enabled_[d.kind] = saved != savedEnabled.end() ? saved->second : d.defaultEnabled;
        if (probing == Probing::now) probes_[d.kind] = d.probe ? d.probe() : ConnectorProbe{};
    }
}

void ConnectorRegistry::refreshProbes(const std::map<ConnectorKind, ReportedHealth>& reported) {
    std::vector<std::pair<ConnectorKind, ConnectorProbe>> results;
    for (const auto& d : descriptors_) results.emplace_back(d.kind, d.probe ? d.probe() : ConnectorProbe{});
    std::lock_guard g(lock_);
    for (auto& [kind, probe] : results) probes_[kind] = std::move(probe);
    for (const auto& [kind, health] : reported) (void)updateHealthLocked(health.status, health.lastError, kind);
}

bool ConnectorRegistry::isAvailable(ConnectorKind kind) const {
    std::lock_guard g(lock_);
    if (kind == ConnectorKind::acp) return !acpEntries_.empty();
    auto it = probes_.find(kind);
    return it != probes_.end() && it->second.available;
}

bool ConnectorRegistry::isEnabled(ConnectorKind kind) const {
    if (kind == ConnectorKind::acp) return true;
    std::lock_guard g(lock_);
    auto it = enabled_.find(kind);
    return it != enabled_.end() && it->second;
}

std::set<ConnectorKind> ConnectorRegistry::enabledKinds() const {
    std::lock_guard g(lock_);
    std::set<ConnectorKind> out;
    for (auto& [kind, on] : enabled_)
        if (on) out.insert(kind);
    return out;
}

std::map<ConnectorKind, bool> ConnectorRegistry::enabledFlags() const {
    std::lock_guard g(lock_);
    return enabled_;
}

bool ConnectorRegistry::setEnabled(ConnectorKind kind, bool value) {
    std::lock_guard g(lock_);
    auto it = enabled_.find(kind);
    if (it == enabled_.end() || it->second == value) return false;
    it->second = value;
    return true;
}

std::vector<ConnectorKind> ConnectorRegistry::builtInKinds() const {
    std::vector<ConnectorKind> out;
    for (const auto& d : descriptors_) out.push_back(d.kind);
    return out;
}

bool ConnectorRegistry::updateHealth(ConnectorInfo::Status status, std::optional<std::string> lastError, ConnectorKind kind) {
    std::lock_guard g(lock_);
    return updateHealthLocked(status, std::move(lastError), kind);
}

bool ConnectorRegistry::updateHealthLocked(ConnectorInfo::Status status, std::optional<std::string> lastError,
                                           ConnectorKind kind) {
    auto it = probes_.find(kind);
    if (it == probes_.end() || !it->second.available) return false;
    if (it->second.status == status && it->second.lastError == lastError) return false;
    it->second = ConnectorProbe{true, status, std::move(lastError), it->second.canStartTask};
    return true;
}

std::optional<std::vector<ModelOption>> ConnectorRegistry::sanitizedModels(const std::vector<ModelOption>& list) {
    std::vector<ModelOption> out;
    std::set<std::string> ids;
    for (const auto& m : list) {
        if (!isValidModelID(m.id) || !ids.insert(m.id).second) continue;
        ModelOption kept;
        kept.id = m.id;
        std::vector<std::string> efforts;
        if (m.efforts)
            for (const auto& e : *m.efforts)
                if (isValidEffort(e) && std::find(efforts.begin(), efforts.end(), e) == efforts.end()) efforts.push_back(e);
        if (efforts.size() > ModelOption::maxEfforts) efforts.resize(ModelOption::maxEfforts);
        if (!efforts.empty()) kept.efforts = efforts;
        std::string name(UnicodeText::trimmed(m.displayName));
        kept.displayName = name.empty() ? m.id : cut(name, displayNameLimit);
        if (m.defaultEffort && std::find(efforts.begin(), efforts.end(), *m.defaultEffort) != efforts.end())
            kept.defaultEffort = m.defaultEffort;
        out.push_back(std::move(kept));
    }
    if (out.empty()) return std::nullopt;
    if (out.size() > ConnectorInfo::maxModels) out.resize(ConnectorInfo::maxModels);
    return out;
}

bool ConnectorRegistry::setModels(std::optional<std::vector<ModelOption>> list, ConnectorKind kind) {
    auto clean = sanitizedModels(list ? *list : std::vector<ModelOption>{});
    std::lock_guard g(lock_);
    auto it = models_.find(kind);
    if (!clean) {
        if (it == models_.end()) return false;
        models_.erase(it);
        return true;
    }
    if (it != models_.end() && it->second == *clean) return false;
    models_[kind] = std::move(*clean);
    return true;
}

std::optional<std::vector<ModelOption>> ConnectorRegistry::models(ConnectorKind kind) const {
    std::lock_guard g(lock_);
    auto it = models_.find(kind);
    if (it == models_.end()) return std::nullopt;
    return it->second;
}

std::size_t ConnectorRegistry::acpCapacity() const {
    return descriptors_.size() >= maxRows ? 0 : maxRows - descriptors_.size();
}

bool ConnectorRegistry::setAcpEntries(std::vector<AcpEntry> list) {
    // The collator (and ICU's collation data) is made at the first comparison: only for a list
    // that has an order to find.
    std::stable_sort(list.begin(), list.end(), displayNameOrder);
    if (list.size() > acpCapacity()) list.resize(acpCapacity());
    std::lock_guard g(lock_);
    if (list == acpEntries_) return false;
    acpEntries_ = std::move(list);
    return true;
}

std::vector<std::string> ConnectorRegistry::acpIds() const {
    std::lock_guard g(lock_);
    std::vector<std::string> out;
    for (const auto& e : acpEntries_) out.push_back(e.id);
    return out;
}

std::optional<std::string> ConnectorRegistry::acpDisplayName(const std::string& id) const {
    std::lock_guard g(lock_);
    for (const auto& e : acpEntries_)
        if (e.id == id) return e.displayName;
    return std::nullopt;
}

bool ConnectorRegistry::isAcpEnabledLocked(const std::string& id) const {
    for (const auto& e : acpEntries_) {
        if (e.id != id) continue;
        auto flag = acpEnabled_.find(id);
        return flag != acpEnabled_.end() ? flag->second : e.defaultEnabled;
    }
    return false;
}

bool ConnectorRegistry::isAcpEnabled(const std::string& id) const {
    std::lock_guard g(lock_);
    return isAcpEnabledLocked(id);
}

bool ConnectorRegistry::setAcpEnabled(const std::string& id, bool value) {
    std::lock_guard g(lock_);
    bool listed = std::any_of(acpEntries_.begin(), acpEntries_.end(), [&](const AcpEntry& e) { return e.id == id; });
    if (!listed || isAcpEnabledLocked(id) == value) return false;
    acpEnabled_[id] = value;
    return true;
}

std::map<std::string, bool> ConnectorRegistry::acpEnabledFlags() const {
    std::lock_guard g(lock_);
    return acpEnabled_;
}

std::vector<ConnectorInfo> ConnectorRegistry::connectorInfos(const TaskCounts& taskCounts) const {
    std::map<ConnectorKind, ConnectorProbe> probes;
    std::map<ConnectorKind, bool> enabled;
    std::vector<AcpEntry> entries;
    std::map<std::string, bool> acpEnabled;
    std::map<ConnectorKind, std::vector<ModelOption>> models;
    {
        std::lock_guard g(lock_);
        probes = probes_;
        enabled = enabled_;
        entries = acpEntries_;
        acpEnabled = acpEnabled_;
        models = models_;
    }
    auto count = [&](const ConnectorRef& ref) -> std::int64_t {
        auto it = taskCounts.find(ref);
        return it == taskCounts.end() || it->second < 0 ? 0 : it->second;
    };
    std::vector<ConnectorInfo> rows;
    for (const auto& d : descriptors_) {
        auto p = probes.find(d.kind);
        ConnectorProbe probe = p != probes.end() ? p->second : ConnectorProbe{false, ConnectorInfo::Status::degraded, {}, true};
        if (!probe.available && !d.reportsWhenUnavailable) continue;
        ConnectorInfo row;
        row.kind = d.kind;
        row.displayName = cut(d.displayName, displayNameLimit);
        row.available = probe.available;
        row.enabled = enabled.count(d.kind) && enabled[d.kind];
        row.status = probe.status;
        row.taskCount = count(ConnectorRef(d.kind));
        if (probe.lastError) row.lastError = cut(*probe.lastError, lastErrorLimit);
        if (!probe.canStartTask) row.canStartTask = false;
        if (probe.available) {
            if (auto m = models.find(d.kind); m != models.end()) row.models = m->second;
            if (d.canAutoApprove) row.canAutoApprove = true;
            if (d.canDeleteTasks) row.canDeleteTasks = true;
        }
        rows.push_back(std::move(row));
    }
    for (const auto& e : entries) {
        ConnectorInfo row;
        row.kind = ConnectorKind::acp;
        row.connectorId = e.id;
        row.displayName = cut(e.displayName, displayNameLimit);
        row.available = true;
        auto flag = acpEnabled.find(e.id);
        row.enabled = flag != acpEnabled.end() ? flag->second : e.defaultEnabled;
        row.status = e.status;
        row.taskCount = count(ConnectorRef(ConnectorKind::acp, e.id));
        if (e.lastError) row.lastError = cut(*e.lastError, lastErrorLimit);
        if (!e.canStartTask) row.canStartTask = false;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace wendro
