#include "WendroProtocol/AgentInfo.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"

#include <algorithm>

namespace wendro {

namespace {

bool isSlugCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool isModelIDCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' ||
           c == '/' || c == '-';
}

// Every allowed character is ASCII, so byte lengths are character lengths.
bool lengthWithin(std::string_view text, std::size_t max) { return !text.empty() && text.size() <= max; }

}  // namespace

bool hasOnlySlugCharacters(std::string_view text) { return std::all_of(text.begin(), text.end(), isSlugCharacter); }

bool hasOnlyModelIDCharacters(std::string_view text) { return std::all_of(text.begin(), text.end(), isModelIDCharacter); }

bool isValidConnectorID(std::string_view text) {
    return lengthWithin(text, ConnectorRef::maxIDLength) && hasOnlySlugCharacters(text);
}

bool isValidModelID(std::string_view text) {
    return lengthWithin(text, ModelOption::maxIDLength) && text.front() != '-' && hasOnlyModelIDCharacters(text);
}

bool isValidEffort(std::string_view text) {
    return lengthWithin(text, ModelOption::maxEffortLength) && text.front() != '-' && hasOnlySlugCharacters(text);
}

// ---------------------------------------------------------------------------------------------

ConnectorRef::ConnectorRef(ConnectorKind kindValue, std::optional<std::string> idValue) : kind(kindValue) {
    if (kindValue == ConnectorKind::acp) this->id = std::move(idValue);
}

ConnectorRef ConnectorRef::acp(std::string id) { return ConnectorRef(ConnectorKind::acp, std::move(id)); }

std::string ConnectorRef::description() const {
    std::string text(rawValue(kind));
    if (id) {
        text.push_back(':');
        text += *id;
    }
    return text;
}

std::optional<ConnectorRef> ConnectorRef::parse(std::string_view text) {
    const std::size_t colon = text.find(':');
    auto kind = fromRawValue<ConnectorKind>(text.substr(0, colon));
    if (!kind) return std::nullopt;
    if (*kind != ConnectorKind::acp) {
        if (colon != std::string_view::npos) return std::nullopt;
        return ConnectorRef(*kind);
    }
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view id = text.substr(colon + 1);
    if (!isValidConnectorID(id)) return std::nullopt;
    return ConnectorRef::acp(std::string(id));
}

std::strong_ordering ConnectorRef::operator<=>(const ConnectorRef& other) const {
    return UnicodeText::compare(description(), other.description());
}

// ---------------------------------------------------------------------------------------------

void ModelOption::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("displayName", displayName);
    e.field("efforts", efforts);
    e.field("defaultEffort", defaultEffort);
}

ModelOption ModelOption::fromJSON(const Decoder& d) {
    ModelOption r;
    d.required("id", r.id);
    d.required("displayName", r.displayName);
    d.optional("efforts", r.efforts);
    d.optional("defaultEffort", r.defaultEffort);

    if (!isValidModelID(r.id)) d.dataError("id", "invalid model id");
    if (r.efforts) {
        const auto& efforts = *r.efforts;
        bool valid = !efforts.empty() && efforts.size() <= maxEfforts &&
                     std::all_of(efforts.begin(), efforts.end(), [](const std::string& e) { return isValidEffort(e); });
        for (std::size_t i = 0; valid && i < efforts.size(); ++i) {
            valid = std::find(efforts.begin() + static_cast<std::ptrdiff_t>(i) + 1, efforts.end(), efforts[i]) == efforts.end();
        }
        if (!valid) d.dataError("efforts", "efforts must be 1..." + std::to_string(maxEfforts) + " valid, unique values");
    }
    if (r.defaultEffort &&
        (!r.efforts || std::find(r.efforts->begin(), r.efforts->end(), *r.defaultEffort) == r.efforts->end())) {
        d.dataError("defaultEffort", "defaultEffort must be one of efforts");
    }
    return r;
}

void ConnectorInfo::toJSON(Encoder& e) const {
    e.field("kind", kind);
    e.field("connectorId", connectorId);
    e.field("displayName", displayName);
    e.field("available", available);
    e.field("enabled", enabled);
    e.field("status", status);
    e.field("taskCount", taskCount);
    e.field("lastError", lastError);
    e.field("canStartTask", canStartTask);
    e.field("models", models);
    e.field("canAutoApprove", canAutoApprove);
    e.field("canDeleteTasks", canDeleteTasks);
}

ConnectorInfo ConnectorInfo::fromJSON(const Decoder& d) {
    ConnectorInfo r;
    d.required("kind", r.kind);
    d.optional("connectorId", r.connectorId);
    d.required("displayName", r.displayName);
    d.required("available", r.available);
    d.required("enabled", r.enabled);
    d.required("status", r.status);
    d.required("taskCount", r.taskCount);
    d.optional("lastError", r.lastError);
    d.optional("canStartTask", r.canStartTask);
    d.optional("models", r.models);
    d.optional("canAutoApprove", r.canAutoApprove);
    d.optional("canDeleteTasks", r.canDeleteTasks);

    if (r.models) {
        const auto& models = *r.models;
        bool valid = !models.empty() && models.size() <= maxModels;
        for (std::size_t i = 0; valid && i < models.size(); ++i) {
            for (std::size_t j = i + 1; valid && j < models.size(); ++j) valid = models[i].id != models[j].id;
        }
        if (!valid) d.dataError("models", "models must be 1..." + std::to_string(maxModels) + " entries, unique by id");
    }
    if (r.taskCount < 0) d.dataError("taskCount", "taskCount must be >= 0, got " + std::to_string(r.taskCount));
    if (r.kind != ConnectorKind::acp && r.connectorId) {
        d.dataError("connectorId", "connectorId is only allowed for kind acp");
    }
    if (r.kind == ConnectorKind::acp && !(r.connectorId && isValidConnectorID(*r.connectorId))) {
        d.dataError("connectorId", "kind acp needs a valid connectorId");
    }
    return r;
}

void HostCapabilities::toJSON(Encoder& e) const {
    e.field("remoteControl", remoteControl);
    e.field("previews", previews);
    e.field("fetchFile", fetchFile);
    e.field("fetchChanges", fetchChanges);
}

HostCapabilities HostCapabilities::fromJSON(const Decoder& d) {
    HostCapabilities r;
    d.optional("remoteControl", r.remoteControl);
    d.optional("previews", r.previews);
    d.optional("fetchFile", r.fetchFile);
    d.optional("fetchChanges", r.fetchChanges);
    return r;
}

void AgentInfo::toJSON(Encoder& e) const {
    e.field("agentId", agentId);
    e.field("name", name);
    e.field("platform", platform);
    e.field("online", online);
    e.field("lastSeenAt", lastSeenAt);
    e.field("appVersion", appVersion);
    e.field("connectors", connectors);
    e.field("projectsRoot", projectsRoot);
    e.field("worktrees", worktrees);
    e.field("capabilities", capabilities);
    e.field("workspace", workspace);
    e.field("canRemoveProjects", canRemoveProjects);
    e.field("canRestartConnectors", canRestartConnectors);
    e.field("canChooseProjectParent", canChooseProjectParent);
}

AgentInfo AgentInfo::fromJSON(const Decoder& d) {
    AgentInfo r;
    d.required("agentId", r.agentId);
    d.required("name", r.name);
    d.required("platform", r.platform);
    d.required("online", r.online);
    d.required("lastSeenAt", r.lastSeenAt);
    d.required("appVersion", r.appVersion);
    d.required("connectors", r.connectors);
    d.optional("projectsRoot", r.projectsRoot);
    d.optional("worktrees", r.worktrees);
    d.optional("capabilities", r.capabilities);
    d.optional("workspace", r.workspace);
    d.optional("canRemoveProjects", r.canRemoveProjects);
    d.optional("canRestartConnectors", r.canRestartConnectors);
    d.optional("canChooseProjectParent", r.canChooseProjectParent);

    if (r.connectors.size() > maxConnectors) {
        d.dataError("connectors",
                    "at most " + std::to_string(maxConnectors) + " connectors, got " + std::to_string(r.connectors.size()));
    }
    for (std::size_t i = 0; i < r.connectors.size(); ++i) {
        for (std::size_t j = i + 1; j < r.connectors.size(); ++j) {
            if (r.connectors[i].id() == r.connectors[j].id()) {
                d.dataError("connectors", "connectors must be unique by (kind, connectorId)");
            }
        }
    }
    auto onlyTrue = [&](std::string_view key, const std::optional<bool>& flag) {
        if (flag == false) d.dataError(key, std::string(key) + " is only written as true");
    };
    onlyTrue("worktrees", r.worktrees);
    onlyTrue("workspace", r.workspace);
    onlyTrue("canRestartConnectors", r.canRestartConnectors);
    onlyTrue("canChooseProjectParent", r.canChooseProjectParent);
    return r;
}

}  // namespace wendro

std::size_t std::hash<wendro::ConnectorRef>::operator()(const wendro::ConnectorRef& ref) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(wendro::rawValue(ref.kind));
    h = h * 31 + (ref.id ? 1 : 0);
    if (ref.id) h = h * 1000003u ^ std::hash<std::string>{}(*ref.id);
    return h;
}
