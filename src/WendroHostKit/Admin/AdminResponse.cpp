#include "WendroHostKit/Admin/AdminResponse.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

void PairingInfo::toJSON(Encoder& e) const {
    e.field("kind", kind);
    e.field("code", code);
    e.field("expiresAt", expiresAt);
    e.field("link", link);
}

PairingInfo PairingInfo::fromJSON(const Decoder& d) {
    PairingInfo p;
    d.required("kind", p.kind);
    d.required("code", p.code);
    d.required("expiresAt", p.expiresAt);
    d.required("link", p.link);
    return p;
}

void ConnectorStatus::toJSON(Encoder& e) const {
    e.field("kind", kind);
    e.field("connectorId", connectorId);
    e.field("name", name);
    e.field("available", available);
    e.field("enabled", enabled);
    e.field("summary", summary);
    e.field("health", health);
    e.field("taskCount", taskCount);
}

ConnectorStatus ConnectorStatus::fromJSON(const Decoder& d) {
    ConnectorStatus c;
    d.required("kind", c.kind);
    d.optional("connectorId", c.connectorId);
    d.required("name", c.name);
    d.required("available", c.available);
    d.required("enabled", c.enabled);
    d.required("summary", c.summary);
    d.optional("health", c.health);
    d.optional("taskCount", c.taskCount);
    return c;
}

void HostStatus::toJSON(Encoder& e) const {
    e.field("version", version);
    e.field("ready", ready);
    e.field("paired", paired);
    e.field("connection", connection);
    e.field("summary", summary);
    e.field("lastError", lastError);
    e.field("connectors", connectors);
    e.field("phones", phones);
    e.field("runningTasks", runningTasks);
    e.field("pendingCount", pendingCount);
    e.field("terminalSessions", terminalSessions);
    e.field("pairingStage", pairingStage);
    e.field("agentId", agentId);
    e.field("keyFingerprint", keyFingerprint);
    e.field("relayURL", relayURL);
    e.field("relayLocked", relayLocked);
    e.field("path", path);
    e.field("relayOverride", relayOverride);
    e.field("phonesLate", phonesLate);
}

HostStatus HostStatus::fromJSON(const Decoder& d) {
    HostStatus s;
    auto defaulted = [&d](std::string_view key, auto& out, auto fallback) {
        std::optional<std::decay_t<decltype(out)>> value;
        d.optional(key, value);
        out = value.value_or(fallback);
    };
    defaulted("version", s.version, std::string());
    defaulted("ready", s.ready, true);
    d.required("paired", s.paired);
    d.required("connection", s.connection);
    d.required("summary", s.summary);
    d.optional("lastError", s.lastError);
    d.required("connectors", s.connectors);
    d.required("phones", s.phones);
    defaulted("runningTasks", s.runningTasks, std::int64_t{0});
    defaulted("pendingCount", s.pendingCount, std::int64_t{0});
    defaulted("terminalSessions", s.terminalSessions, std::int64_t{0});
    d.required("pairingStage", s.pairingStage);
    d.optional("agentId", s.agentId);
    d.optional("keyFingerprint", s.keyFingerprint);
    defaulted("relayURL", s.relayURL, std::string());
    defaulted("relayLocked", s.relayLocked, false);
    d.optional("path", s.path);
    d.optional("relayOverride", s.relayOverride);
    d.optional("phonesLate", s.phonesLate);
    return s;
}

bool PhoneTaskInfo::isTurnOver(std::string_view status) {
    return status != "running" && status != "waitingApproval" && status != "waitingInput";
}

std::string PhoneTaskInfo::statusLabel(std::string_view status) {
    static constexpr std::pair<std::string_view, std::string_view> labels[] = {
        {"running", "运行中"}, {"waitingApproval", "待审批"}, {"waitingInput", "待回复"}, {"completed", "已完成"},
        {"failed", "已失败"},  {"interrupted", "已中断"},     {"idle", "已闲置"}};
    for (const auto& [text, label] : labels)
        if (text == status) return std::string(label);
    return std::string(status);
}

void PhoneTaskInfo::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("connector", connector);
    e.field("title", title);
    e.field("projectName", projectName);
    e.field("updatedAt", updatedAt);
    e.field("status", status);
    e.field("canContinue", canContinue);
}

PhoneTaskInfo PhoneTaskInfo::fromJSON(const Decoder& d) {
    PhoneTaskInfo t;
    d.required("id", t.id);
    d.required("connector", t.connector);
    d.required("title", t.title);
    d.required("projectName", t.projectName);
    d.required("updatedAt", t.updatedAt);
    d.required("status", t.status);
    d.required("canContinue", t.canContinue);
    return t;
}

void ResumeInfo::toJSON(Encoder& e) const {
    e.field("executable", executable);
    e.field("arguments", arguments);
    e.field("workingDirectory", workingDirectory);
    e.field("pathDirectories", pathDirectories);
}

ResumeInfo ResumeInfo::fromJSON(const Decoder& d) {
    ResumeInfo r;
    d.required("executable", r.executable);
    d.required("arguments", r.arguments);
    d.required("workingDirectory", r.workingDirectory);
    d.required("pathDirectories", r.pathDirectories);
    return r;
}

void PhoneInfo::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("name", name);
    e.field("addedAt", addedAt);
    e.field("lastSeenAt", lastSeenAt);
    e.field("watches", watches);
}

PhoneInfo PhoneInfo::fromJSON(const Decoder& d) {
    PhoneInfo p;
    d.required("id", p.id);
    d.required("name", p.name);
    d.required("addedAt", p.addedAt);
    d.optional("lastSeenAt", p.lastSeenAt);
    d.required("watches", p.watches);
    return p;
}

AdminResponse AdminResponse::notUnderstood(std::string_view errorText) {
    return AdminResponse{.ok = false,
                         .error = std::string(notUnderstoodPrefix) + std::string(errorText),
                         .code = std::string(unknownRequestCode)};
}

bool AdminResponse::isNotUnderstood() const {
    if (ok) return false;
    if (code) return *code == unknownRequestCode;
    if (error) return error->starts_with("看不懂的请求");
    return false;
}

void AdminResponse::toJSON(Encoder& e) const {
    e.field("ok", ok);
    e.field("error", error);
    e.field("status", status);
    e.field("pairing", pairing);
    e.field("phones", phones);
    e.field("settings", settings);
    e.field("phoneTasks", phoneTasks);
    e.field("phoneTaskCounts", phoneTaskCounts);
    e.field("resume", resume);
    e.field("code", code);
}

AdminResponse AdminResponse::fromJSON(const Decoder& d) {
    AdminResponse r;
    d.required("ok", r.ok);
    d.optional("error", r.error);
    d.optional("status", r.status);
    d.optional("pairing", r.pairing);
    d.optional("phones", r.phones);
    d.optional("settings", r.settings);
    d.optional("phoneTasks", r.phoneTasks);
    d.optional("phoneTaskCounts", r.phoneTaskCounts);
    d.optional("resume", r.resume);
    d.optional("code", r.code);
    return r;
}

}  // namespace wendro
