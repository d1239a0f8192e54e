#pragma once

// JSON bodies of the relay's REST interface: registration, pairing, devices, command
// acceptance, artifact uploads and previews.

#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroProtocol/Sealing/KeyEnvelope.hpp"
#include "WendroProtocol/Sealing/Sealed.hpp"
#include "WendroProtocol/Sealing/SealedSnapshot.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

#define WENDRO_RECORD(Type)                       \
    bool operator==(const Type&) const = default; \
    void toJSON(Encoder& e) const;                \
    static Type fromJSON(const Decoder& d)

struct AgentRegisterResponse {
    std::string agentId;
    std::string agentToken;
    std::string code;
    std::string expiresAt;
    WENDRO_RECORD(AgentRegisterResponse);
};

struct AgentInviteResponse {
    std::string code;
    std::string expiresAt;
    WENDRO_RECORD(AgentInviteResponse);
};

struct PairClaimRequest {
    std::string code;
    std::optional<Sealed> sealedName;
    std::optional<KeyEnvelope> keyEnvelope;
    WENDRO_RECORD(PairClaimRequest);
};

struct PairClaimResponse {
    std::string pairId;
    std::string clientToken;
    std::vector<SealedAgent> agents;
    WENDRO_RECORD(PairClaimResponse);
};

struct PairAgentsResponse {
    SealedAgent agent;
    WENDRO_RECORD(PairAgentsResponse);
};

struct PairClientsResponse {
    struct Client {
        std::string id;
        std::optional<Sealed> sealedName;
        std::string addedAt;
        bool current = false;
        WENDRO_RECORD(Client);
    };
    std::vector<Client> clients;
    WENDRO_RECORD(PairClientsResponse);
};

struct DeviceRegistration {
    enum class Platform { ios, watchos, android };
    enum class PushEnvironment { sandbox, production };

    std::string token;
    Platform platform = Platform::ios;
    PushEnvironment environment = PushEnvironment::sandbox;
    Sealed sealedName;
    WENDRO_RECORD(DeviceRegistration);
};

struct AgentDevicesResponse {
    struct Device {
        Sealed sealedName;
        DeviceRegistration::Platform platform = DeviceRegistration::Platform::ios;
        std::string lastSeenAt;
        std::optional<std::string> clientId;
        WENDRO_RECORD(Device);
    };
    struct Client {
        std::string id;
        std::optional<Sealed> sealedName;
        std::string addedAt;
        WENDRO_RECORD(Client);
    };
    std::vector<Device> devices;
    std::vector<Client> clients;
    WENDRO_RECORD(AgentDevicesResponse);
};

struct CommandAccepted {
    std::string commandId;
    bool delivered = false;
    WENDRO_RECORD(CommandAccepted);
};

struct ArtifactUploadResponse {
    std::string id;
    std::int64_t size = 0;
    std::string expiresAt;
    WENDRO_RECORD(ArtifactUploadResponse);
};

struct PreviewCreateRequest {
    std::optional<std::string> title;
    WENDRO_RECORD(PreviewCreateRequest);
};

struct PreviewCreateResponse {
    std::string previewId;
    std::string expiresAt;
    WENDRO_RECORD(PreviewCreateResponse);
};

struct PreviewSessionResponse {
    std::string url;
    std::string expiresAt;
    WENDRO_RECORD(PreviewSessionResponse);
};

#undef WENDRO_RECORD

template <>
struct EnumInfo<DeviceRegistration::Platform> {
    static constexpr std::string_view typeName = "Platform";
    static constexpr std::array<std::string_view, 3> rawValues = {"ios", "watchos", "android"};
};
template <>
struct EnumInfo<DeviceRegistration::PushEnvironment> {
    static constexpr std::string_view typeName = "PushEnvironment";
    static constexpr std::array<std::string_view, 2> rawValues = {"sandbox", "production"};
};

}  // namespace wendro
