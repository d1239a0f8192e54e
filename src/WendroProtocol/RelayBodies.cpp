#include "WendroProtocol/RelayBodies.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

void AgentRegisterResponse::toJSON(Encoder& e) const {
    e.field("agentId", agentId);
    e.field("agentToken", agentToken);
    e.field("code", code);
    e.field("expiresAt", expiresAt);
}

AgentRegisterResponse AgentRegisterResponse::fromJSON(const Decoder& d) {
    AgentRegisterResponse r;
    d.required("agentId", r.agentId);
    d.required("agentToken", r.agentToken);
    d.required("code", r.code);
    d.required("expiresAt", r.expiresAt);
    return r;
}

void AgentInviteResponse::toJSON(Encoder& e) const {
    e.field("code", code);
    e.field("expiresAt", expiresAt);
}

AgentInviteResponse AgentInviteResponse::fromJSON(const Decoder& d) {
    AgentInviteResponse r;
    d.required("code", r.code);
    d.required("expiresAt", r.expiresAt);
    return r;
}

void PairClaimRequest::toJSON(Encoder& e) const {
    e.field("code", code);
    e.field("sealedName", sealedName);
    e.field("keyEnvelope", keyEnvelope);
}

PairClaimRequest PairClaimRequest::fromJSON(const Decoder& d) {
    PairClaimRequest r;
    d.required("code", r.code);
    d.optional("sealedName", r.sealedName);
    d.optional("keyEnvelope", r.keyEnvelope);
    return r;
}

void PairClaimResponse::toJSON(Encoder& e) const {
    e.field("pairId", pairId);
    e.field("clientToken", clientToken);
    e.field("agents", agents);
}

PairClaimResponse PairClaimResponse::fromJSON(const Decoder& d) {
    PairClaimResponse r;
    d.required("pairId", r.pairId);
    d.required("clientToken", r.clientToken);
    d.required("agents", r.agents);
    return r;
}

void PairAgentsResponse::toJSON(Encoder& e) const { e.field("agent", agent); }

PairAgentsResponse PairAgentsResponse::fromJSON(const Decoder& d) {
    PairAgentsResponse r;
    d.required("agent", r.agent);
    return r;
}

void PairClientsResponse::Client::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("sealedName", sealedName);
    e.field("addedAt", addedAt);
    e.field("current", current);
}

PairClientsResponse::Client PairClientsResponse::Client::fromJSON(const Decoder& d) {
    PairClientsResponse::Client r;
    d.required("id", r.id);
    d.optional("sealedName", r.sealedName);
    d.required("addedAt", r.addedAt);
    d.required("current", r.current);
    return r;
}

void PairClientsResponse::toJSON(Encoder& e) const { e.field("clients", clients); }

PairClientsResponse PairClientsResponse::fromJSON(const Decoder& d) {
    PairClientsResponse r;
    d.required("clients", r.clients);
    return r;
}

void DeviceRegistration::toJSON(Encoder& e) const {
    e.field("token", token);
    e.field("platform", platform);
    e.field("environment", environment);
    e.field("sealedName", sealedName);
}

DeviceRegistration DeviceRegistration::fromJSON(const Decoder& d) {
    DeviceRegistration r;
    d.required("token", r.token);
    d.required("platform", r.platform);
    d.required("environment", r.environment);
    d.required("sealedName", r.sealedName);
    return r;
}

void AgentDevicesResponse::Device::toJSON(Encoder& e) const {
    e.field("sealedName", sealedName);
    e.field("platform", platform);
    e.field("lastSeenAt", lastSeenAt);
    e.field("clientId", clientId);
}

AgentDevicesResponse::Device AgentDevicesResponse::Device::fromJSON(const Decoder& d) {
    AgentDevicesResponse::Device r;
    d.required("sealedName", r.sealedName);
    d.required("platform", r.platform);
    d.required("lastSeenAt", r.lastSeenAt);
    d.optional("clientId", r.clientId);
    return r;
}

void AgentDevicesResponse::Client::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("sealedName", sealedName);
    e.field("addedAt", addedAt);
}

AgentDevicesResponse::Client AgentDevicesResponse::Client::fromJSON(const Decoder& d) {
    AgentDevicesResponse::Client r;
    d.required("id", r.id);
    d.optional("sealedName", r.sealedName);
    d.required("addedAt", r.addedAt);
    return r;
}

void AgentDevicesResponse::toJSON(Encoder& e) const {
    e.field("devices", devices);
    e.field("clients", clients);
}

AgentDevicesResponse AgentDevicesResponse::fromJSON(const Decoder& d) {
    AgentDevicesResponse r;
    d.required("devices", r.devices);
    d.required("clients", r.clients);
    return r;
}

void CommandAccepted::toJSON(Encoder& e) const {
    e.field("commandId", commandId);
    e.field("delivered", delivered);
}

CommandAccepted CommandAccepted::fromJSON(const Decoder& d) {
    CommandAccepted r;
    d.required("commandId", r.commandId);
    d.required("delivered", r.delivered);
    return r;
}

void ArtifactUploadResponse::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("size", size);
    e.field("expiresAt", expiresAt);
}

ArtifactUploadResponse ArtifactUploadResponse::fromJSON(const Decoder& d) {
    ArtifactUploadResponse r;
    d.required("id", r.id);
    d.required("size", r.size);
    d.required("expiresAt", r.expiresAt);
    return r;
}

void PreviewCreateRequest::toJSON(Encoder& e) const { e.field("title", title); }

PreviewCreateRequest PreviewCreateRequest::fromJSON(const Decoder& d) {
    PreviewCreateRequest r;
    d.optional("title", r.title);
    return r;
}

void PreviewCreateResponse::toJSON(Encoder& e) const {
    e.field("previewId", previewId);
    e.field("expiresAt", expiresAt);
}

PreviewCreateResponse PreviewCreateResponse::fromJSON(const Decoder& d) {
    PreviewCreateResponse r;
    d.required("previewId", r.previewId);
    d.required("expiresAt", r.expiresAt);
    return r;
}

void PreviewSessionResponse::toJSON(Encoder& e) const {
    e.field("url", url);
    e.field("expiresAt", expiresAt);
}

PreviewSessionResponse PreviewSessionResponse::fromJSON(const Decoder& d) {
    PreviewSessionResponse r;
    d.required("url", r.url);
    d.required("expiresAt", r.expiresAt);
    return r;
}

}  // namespace wendro
