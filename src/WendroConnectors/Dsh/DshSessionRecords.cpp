#include "WendroConnectors/Dsh/DshSessionRecords.hpp"

#include "WendroConnectors/Dsh/DshTranscriptParser.hpp"

#include <cmath>
#include <functional>

namespace wendro {
namespace {

std::optional<std::string> textOf(const JSONValue* value) {
    if (value == nullptr) return std::nullopt;
    if (const auto* text = value->stringValue()) return *text;
    return std::nullopt;
}

std::optional<std::string> nonEmptyTextOf(const JSONValue* value) {
    auto text = textOf(value);
    if (text && text->empty()) return std::nullopt;
    return text;
}

std::optional<std::int64_t> integerOf(const JSONValue* value) { return value == nullptr ? std::nullopt : value->intValue(); }

bool booleanOf(const JSONValue* value) { return value != nullptr && value->boolValue().value_or(false); }

void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <class T>
void mixOptional(std::size_t& seed, const std::optional<T>& value) {
    mix(seed, value.has_value());
    if (value) mix(seed, std::hash<T>{}(*value));
}

std::size_t hashOfTime(const DshTime& time) { return std::hash<DshTime::rep>{}(time.time_since_epoch().count()); }

}  // namespace

std::optional<DshTime> dshTimeOfMilliseconds(const JSONValue* value) {
    if (value == nullptr) return std::nullopt;
    const auto milliseconds = value->doubleValue();
    if (!milliseconds) return std::nullopt;
    // system_clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
    if (!std::isfinite(*milliseconds) || std::fabs(*milliseconds) > 9.0e12) return std::nullopt;
    return DshTime(std::chrono::duration_cast<DshTime::duration>(std::chrono::duration<double, std::milli>(*milliseconds)));
}

std::optional<DshSessionHeader> DshSessionHeader::decode(const JSONValue& value) {
    if (const auto* type = value["type"];
        type != nullptr && type->stringValue() != nullptr && *type->stringValue() != "session") {
        return std::nullopt;
    }
    auto id = nonEmptyTextOf(value["id"]);
    if (!id) return std::nullopt;
    DshSessionHeader header;
    header.id = std::move(*id);
    header.createdAt = dshTimeOfMilliseconds(value["createdAt"]);
    header.cwd = nonEmptyTextOf(value["cwd"]);
    header.parentSession = textOf(value["parentSession"]);
    header.origin = textOf(value["origin"]);
    header.delegationDepth = integerOf(value["delegationDepth"]).value_or(0);
    header.isSeeded = booleanOf(value["isSeeded"]);
    return header;
}

bool DshSessionHeader::isSubagent() const { return hasSubagentOrigin() || delegationDepth >= 1; }

bool DshSessionHeader::hasSubagentOrigin() const { return origin && *origin == "subagent"; }

std::size_t DshSessionHeader::hash() const noexcept {
    std::size_t seed = std::hash<std::string>{}(id);
    mix(seed, createdAt.has_value());
    if (createdAt) mix(seed, hashOfTime(*createdAt));
    mixOptional(seed, cwd);
    mixOptional(seed, parentSession);
    mixOptional(seed, origin);
    mix(seed, std::hash<std::int64_t>{}(delegationDepth));
    mix(seed, isSeeded);
    return seed;
}

DshTurnEndReason DshTurnEndReason::decode(const JSONValue& value) {
    std::string kind = textOf(value["kind"]).value_or("");
    if (kind == "completed") return of(Kind::completed);
    if (kind == "aborted") return of(Kind::aborted);
    if (kind == "interrupted") return of(Kind::interrupted);
    if (kind == "error") return error(textOf(value.valueAtPath({"error", "message"})));
    if (kind == "blocked") return of(Kind::blocked);
    if (kind == "max-tokens") return of(Kind::maxTokens);
    return other(std::move(kind));
}

std::optional<DshSessionEvent> DshSessionEvent::decode(const JSONValue& value) {
    const JSONValue* record = &value;
    if (const auto type = textOf(value["type"]); type && *type == "event") {
        if (const auto* inner = value["event"]; inner != nullptr && inner->objectValue() != nullptr) record = inner;
    }
    auto type = textOf((*record)["type"]);
    if (!type || *type == "session" || *type == "event") return std::nullopt;
    const auto seq = integerOf((*record)["seq"]);
    if (!seq) return std::nullopt;
    DshSessionEvent event;
    event.type = std::move(*type);
    event.seq = *seq;
    event.time = dshTimeOfMilliseconds((*record)["time"]);
    if (const auto* data = (*record)["data"]) event.data = *data;
    if (const auto* surfaceOp = (*record)["surfaceOp"]) event.surfaceOp = *surfaceOp;
    return event;
}

std::optional<std::string> DshSessionEvent::joinText(const JSONValue* value) {
    const auto* blocks = value == nullptr ? nullptr : value->arrayValue();
    if (blocks == nullptr) return std::nullopt;
    std::string joined;
    for (const auto& block : *blocks) {
        if (textOf(block["type"]) != "text") continue;
        if (const auto text = textOf(block["text"])) joined += *text;
    }
    return joined;
}

std::optional<DshTurnEndReason> DshSessionEvent::turnEndReason() const {
    if (type != "turn/end") return std::nullopt;
    const auto* reason = data["reason"];
    return DshTurnEndReason::decode(reason != nullptr ? *reason : JSONValue());
}

std::optional<std::string> DshSessionEvent::messageText() const {
    if (type == "user/message") {
        auto text = joinText(data["content"]);
        if (!text) return std::nullopt;
        return DshTranscriptParser::stripCliContext(*text, textOf(data.valueAtPath({"source", "rpcId"})));
    }
    if (type == "assistant/message") return joinText(data.valueAtPath({"message", "content"}));
    return std::nullopt;
}

std::optional<std::string> DshSessionEvent::sourceKind() const { return textOf(data.valueAtPath({"source", "kind"})); }

std::optional<std::string> DshSessionEvent::sessionTitle() const {
    if (type != "session/title") return std::nullopt;
    return textOf(data["title"]);
}

std::size_t DshSessionEvent::hash() const noexcept {
    std::size_t seed = std::hash<std::string>{}(type);
    mix(seed, std::hash<std::int64_t>{}(seq));
    mix(seed, time.has_value());
    if (time) mix(seed, hashOfTime(*time));
    mix(seed, data.hash());
    mixOptional(seed, surfaceOp);
    return seed;
}

std::optional<DshWebSessionSummary> DshWebSessionSummary::decode(const JSONValue& value) {
    auto sessionId = nonEmptyTextOf(value["sessionId"]);
    if (!sessionId) return std::nullopt;
    DshWebSessionSummary summary;
    summary.sessionId = std::move(*sessionId);
    summary.updatedAt = dshTimeOfMilliseconds(value["updatedAt"]);
    summary.running = booleanOf(value["running"]);
    summary.blank = booleanOf(value["blank"]);
    summary.cwd = nonEmptyTextOf(value["cwd"]);
    summary.parentSessionId = textOf(value["parentSessionId"]);
    summary.origin = textOf(value["origin"]);
    summary.title = textOf(value.valueAtPath({"projections", "values", "title"}));
    summary.asOfSeq = integerOf(value.valueAtPath({"projections", "asOfSeq"}));
    return summary;
}

}  // namespace wendro
