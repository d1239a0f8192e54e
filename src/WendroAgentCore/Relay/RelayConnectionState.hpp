#pragma once

// The state of the host's relay session as its client last reported it.

#include "WendroProtocol/ProtocolVersion.hpp"

#include <optional>
#include <string_view>

namespace wendro {

struct RelayConnectionState {
    enum class Case { incompatible, disconnected, connecting, connected, awaitingClaim, replaced, revoked };

    Case value = Case::disconnected;
    std::optional<ProtocolIncompatibility> incompatibility{};  // with `incompatible` only

    static RelayConnectionState incompatible(ProtocolIncompatibility why) { return {Case::incompatible, why}; }
    static RelayConnectionState of(Case value) { return {value, std::nullopt}; }

    // The case's name, as the log line shows it.
    std::string_view description() const;

    friend bool operator==(const RelayConnectionState&, const RelayConnectionState&) = default;
};

}  // namespace wendro
