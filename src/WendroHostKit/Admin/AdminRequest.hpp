#pragma once
// One request of the host command line to the daemon: {"<case>":{<payload>}} on one line.

#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroHostKit/Daemon/HostSettings.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

struct AdminRequest {
    enum class Kind {
        status,
        pair,
        phones,
        removePhone,
        unpair,
        setConnector,
        shutdown,
        settings,
        updateSettings,
        phoneTasks,
        resumeCommand,
        redetectAgents,
        setRelay,
        endTerminals,
    };
    static constexpr std::array<std::string_view, 14> caseNames = {
        "status",   "pair",           "phones",     "removePhone",   "unpair",         "setConnector", "shutdown",
        "settings", "updateSettings", "phoneTasks", "resumeCommand", "redetectAgents", "setRelay",     "endTerminals"};

    Kind kind = Kind::status;
    // Payload fields; only those of `kind` are used, the others keep their defaults.
    std::string id{};         // removePhone
    std::string connector{};  // setConnector's "kind"
    bool enabled = false;     // setConnector
    SettingsUpdate update{};  // updateSettings
    std::string taskId{};     // resumeCommand
    std::string url{};        // setRelay
    bool unpair = false;      // setRelay

    static AdminRequest make(Kind kind) { return AdminRequest{.kind = kind}; }
    static AdminRequest removePhoneRequest(std::string id) { return {.kind = Kind::removePhone, .id = std::move(id)}; }
    static AdminRequest setConnectorRequest(std::string kind, bool enabled) {
        return {.kind = Kind::setConnector, .connector = std::move(kind), .enabled = enabled};
    }
    // Why a setConnector kind names no agent, neither a built-in kind nor "acp:<id>"; none when it may.
    static std::optional<std::string> connectorKindRefusal(std::string_view kind);
    static AdminRequest updateSettingsRequest(SettingsUpdate update) {
        return {.kind = Kind::updateSettings, .update = std::move(update)};
    }
    static AdminRequest resumeCommandRequest(std::string taskId) {
        return {.kind = Kind::resumeCommand, .taskId = std::move(taskId)};
    }
    static AdminRequest setRelayRequest(std::string url, bool unpair) {
        return {.kind = Kind::setRelay, .url = std::move(url), .unpair = unpair};
    }

    std::string_view caseName() const { return caseNames[static_cast<std::size_t>(kind)]; }

    bool operator==(const AdminRequest&) const = default;
    void encodeJSONValue(Encoder& e) const;
    static AdminRequest decodeJSONValue(const Decoder& d);
};

}  // namespace wendro
