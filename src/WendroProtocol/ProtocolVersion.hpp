#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

// Why the relay and this host cannot talk.
enum class ProtocolIncompatibility { appOutdated, relayOutdated };

// The relay protocol's version texts and the verdict on a relay reply.
struct ProtocolVersion {
    static constexpr std::string_view current = "3.9";
    static constexpr std::string_view minimumRelayVersion = "3.0";
    // Lowest relay version with which the host may declare a minimum phone protocol.
    static constexpr std::string_view clientMinimumRelayVersion = "3.6";
    static constexpr std::string_view assumedRelayVersion = "2.7";
    static constexpr std::string_view headerName = "X-Protocol-Version";
    static constexpr std::string_view minimumHeaderName = "X-Min-Protocol-Version";
    static constexpr int appOutdatedStatus = 412;

    static std::map<std::string, std::string> headers();
    // 2 or 3 dot-separated pieces of 1 to 4 ASCII digits.
    static bool isValid(std::string_view version);
    static bool isLess(std::string_view a, std::string_view b);
    static std::optional<ProtocolIncompatibility> classify(int status, std::optional<std::string_view> relayVersion,
                                                           std::string_view minimum);
};

}  // namespace wendro
