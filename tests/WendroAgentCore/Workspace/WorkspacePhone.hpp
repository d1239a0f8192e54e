#pragma once

// The phone's side of the workspace channel, written from the wire format: requests sealed
// under the remote-control subkey for their path, stamp and channel; replies and stream packets
// opened under the contexts of the request they answer.

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroProtocol/WorkspaceEnvelope.hpp"
#include "WendroProtocol/WorkspaceID.hpp"
#include "WendroProtocol/WorkspacePacket.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendro::testsupport {

struct WorkspacePhone {
    PairKey key = PairKey::random();
    std::string agentId = "agent-1";
    std::string channel = newWorkspaceID();

    struct Sent {
        std::string path;
        std::int64_t stamp = 0;
        std::optional<std::string> channel;
        std::string body;
    };

    Sent request(std::string_view path, std::int64_t stamp, std::string payload = "{}", bool withChannel = true) const {
        std::optional<std::string> used;
        if (withChannel) used = channel;
        const std::string opened = WorkspaceEnvelope::requestBodyFromJSON(payload, path, stamp, used);
        Sealer sealer(key, PairKey::Purpose::remoteControl);
        const std::string aad = SealingContext::remoteControl(agentId);
        return {std::string(path), stamp, used, "{\"sealed\":\"" + sealer.sealText(asBytes(opened), aad).text + "\"}"};
    }

    // The opened reply of `sent` (none: a status fetched with GET).
    std::string openReply(const std::string& body, const Sent* sent) const {
        auto json = nlohmann::json::parse(body);
        const std::string context = sent && sent->channel
                                        ? SealingContext::remoteControlResponse(agentId, *sent->channel, sent->stamp)
                                        : SealingContext::remoteControl(agentId);
        Sealer opener(key, PairKey::Purpose::remoteControl);
        Bytes opened = opener.openText(Sealed{json.at("sealed").get<std::string>()}, context);
        return std::string(opened.begin(), opened.end());
    }

    struct Packet {
        WorkspacePacket::Kind kind;
        std::string body;
    };
    // Every frame of a read's stream, each opened at its own index; throws when one does not open.
    std::vector<Packet> openStream(Bytes stream, const Sent& sent) const {
        std::vector<Packet> out;
        Sealer opener(key, PairKey::Purpose::remoteControl);
        auto bodies = WorkspacePacket::deframe(stream);
        if (!stream.empty()) throw std::runtime_error("a partial frame is left");
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            Bytes packet = opener.open(bodies[i], SealingContext::remoteControlStreamPacket(agentId, *sent.channel, sent.stamp,
                                                                                            static_cast<std::int64_t>(i)));
            out.push_back({static_cast<WorkspacePacket::Kind>(packet.at(0)), std::string(packet.begin() + 1, packet.end())});
        }
        return out;
    }
};

}  // namespace wendro::testsupport
