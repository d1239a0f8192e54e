#include "WendroProtocol/RelayFrame.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolVersion.hpp"

namespace wendro {

void AgentReadyFrame::toJSON(Encoder& e) const {
    e.field("type", type);
    e.field("minClientProtocol", minClientProtocol);
}

AgentReadyFrame AgentReadyFrame::fromJSON(const Decoder& d) {
    AgentReadyFrame r;
    d.required("type", r.type);
    d.optional("minClientProtocol", r.minClientProtocol);
    if (r.minClientProtocol && !ProtocolVersion::isValid(*r.minClientProtocol))
        d.dataError("minClientProtocol", "not a protocol version: " + *r.minClientProtocol);
    return r;
}

void RelayHelloFrame::toJSON(Encoder& e) const {
    e.field("type", type);
    e.field("pairId", pairId);
    e.field("keyEnvelope", keyEnvelope);
}

RelayHelloFrame RelayHelloFrame::fromJSON(const Decoder& d) {
    RelayHelloFrame r;
    d.required("type", r.type);
    d.required("pairId", r.pairId);
    d.optional("keyEnvelope", r.keyEnvelope);
    return r;
}

void RelayFrame::toJSON(Encoder& e) const {
    e.field("type", type);
    e.field("command", command);
}

RelayFrame RelayFrame::fromJSON(const Decoder& d) {
    RelayFrame r;
    d.required("type", r.type);
    d.required("command", r.command);
    return r;
}

void RelayAckFrame::toJSON(Encoder& e) const {
    e.field("type", type);
    e.field("commandIds", commandIds);
}

RelayAckFrame RelayAckFrame::fromJSON(const Decoder& d) {
    RelayAckFrame r;
    d.required("type", r.type);
    d.required("commandIds", r.commandIds);
    return r;
}

void AgentFrame::toJSON(Encoder& e) const {
    // In key order: the encoder then has no members to lay out again.
    e.field("event", event);
    e.field("type", type);
}

AgentFrame AgentFrame::fromJSON(const Decoder& d) {
    AgentFrame r;
    d.required("type", r.type);
    d.required("event", r.event);
    return r;
}

void ClientFrame::toJSON(Encoder& e) const {
    e.field("type", type);
    const char* key = type == FrameType::snapshot ? "snapshot" : "seq";
    bool present = type == FrameType::snapshot ? snapshot.has_value() : seq.has_value();
    if (!present) {
        e.beginMember(key);
        e.writeNull();
        e.endMember();
    } else if (type == FrameType::snapshot) {
        e.field("snapshot", *snapshot);
    } else {
        e.field("seq", *seq);
    }
}

ClientFrame ClientFrame::fromJSON(const Decoder& d) {
    ClientFrame r;
    d.required("type", r.type);
    d.optional("snapshot", r.snapshot);
    d.optional("seq", r.seq);
    if (r.type == FrameType::snapshot) {
        if (!r.snapshot) d.dataError("snapshot", "payload for type snapshot is missing");
        r.seq.reset();
    } else {
        if (!r.seq) d.dataError("seq", "payload for type changed is missing");
        r.snapshot.reset();
    }
    return r;
}

std::optional<RelayIncoming> classifyRelayMessage(std::string_view text) {
    nlohmann::json json;
    try {
        json = ProtocolJSON::parse(text);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
    try {
        return RelayIncoming(ProtocolJSON::decodeJSON<RelayFrame>(json));
    } catch (const DecodingError&) {
    }
    try {
        return RelayIncoming(ProtocolJSON::decodeJSON<RelayHelloFrame>(json));
    } catch (const DecodingError&) {
    }
    return std::nullopt;
}

}  // namespace wendro
