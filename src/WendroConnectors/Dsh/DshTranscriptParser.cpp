#include "WendroConnectors/Dsh/DshTranscriptParser.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"

#include <map>
#include <set>

namespace wendro::DshTranscriptParser {
namespace {

bool counts(const DshSessionEvent& event) {
    if (!event.surfaceOp) return true;
    const auto* text = event.surfaceOp->stringValue();
    return text != nullptr && *text == "append";
}

std::optional<std::string> nonEmptyText(const JSONValue* value) {
    if (value == nullptr || value->stringValue() == nullptr || value->stringValue()->empty()) return std::nullopt;
    return *value->stringValue();
}

std::string createdAt(const DshSessionEvent& event) { return ProtocolJSON::timestamp(event.time.value_or(DshTime{})); }

}  // namespace

// The length of the line break at the start of `text`, 0 when there is none: LF, VT, FF, CR
// (so CR LF too), NEL, LS and PS.
static std::size_t lineBreakAt(std::string_view text) {
    if (text.empty()) return 0;
    const char c = text[0];
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
    if (text.starts_with("\xC2\x85")) return 2;
    if (text.starts_with("\xE2\x80\xA8") || text.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

std::string oneLine(std::string_view text) {
    std::string joined;
    std::string piece;
    auto endPiece = [&] {
        if (piece.empty()) return;
        if (!joined.empty()) joined += ' ';
        joined += piece;
        piece.clear();
    };
    while (!text.empty()) {
        if (const std::size_t length = lineBreakAt(text)) {
            endPiece();
            text.remove_prefix(length);
            continue;
        }
        piece += text.front();
        text.remove_prefix(1);
    }
    endPiece();
    return std::string(UnicodeText::trimmedOfSpacesAndTabs(joined));
}

std::string messageId(const DshSessionEvent& event) {
    const auto id = event.type == "assistant/message" ? nonEmptyText(event.data.valueAtPath({"message", "id"}))
                                                      : nonEmptyText(event.data["id"]);
    return id ? *id : "seq-" + std::to_string(event.seq);
}

std::string toolSummary(const JSONValue& data) {
    const auto* nameValue = data["name"];
    const std::string name = nameValue != nullptr && nameValue->stringValue() != nullptr ? *nameValue->stringValue() : "tool";
    const auto* argumentsText = data["arguments"];
    if (argumentsText == nullptr || argumentsText->stringValue() == nullptr) return name;
    const auto arguments = JSONValue::tryParse(*argumentsText->stringValue());
    if (!arguments) return name;
    if (const auto command = nonEmptyText((*arguments)["command"])) return "$ " + oneLine(*command);
    for (const std::string_view key : {"path", "file_path", "url", "query", "pattern", "description"}) {
        if (const auto value = nonEmptyText((*arguments)[key])) return name + " " + oneLine(*value);
    }
    return name;
}

std::string stripCliContext(std::string_view text, const std::optional<std::string>& rpcId) {
    constexpr std::string_view opening = "\n\n<wendro-cli-context>\n";
    constexpr std::string_view closing = "</wendro-cli-context>";
    if (!rpcId || !rpcId->starts_with("wendro-tools-") || !text.ends_with(closing)) return std::string(text);
    const auto at = text.rfind(opening);
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, at));
}

std::optional<TranscriptEntry> entry(const DshSessionEvent& event) {
    if (!counts(event)) return std::nullopt;
    if (event.type == "user/message") {
        if (event.sourceKind() != "user") return std::nullopt;
        return TranscriptEntry::make(messageId(event), Message::Role::user, event.messageText().value_or(""), createdAt(event),
                                     {}, false);
    }
    if (event.type == "assistant/message") {
        return TranscriptEntry::make(messageId(event), Message::Role::agent, event.messageText().value_or(""), createdAt(event),
                                     {}, false);
    }
    if (event.type == "tool/call") {
        const auto callId = nonEmptyText(event.data["callId"]);
        if (!callId) return std::nullopt;
        return TranscriptEntry::make("tool-" + *callId, Message::Role::tool, toolSummary(event.data), createdAt(event), {},
                                     false);
    }
    return std::nullopt;
}

std::vector<TranscriptEntry> entries(const std::vector<DshSessionEvent>& events) {
    std::vector<TranscriptEntry> all;
    for (const auto& event : events) {
        if (auto made = entry(event)) all.push_back(std::move(*made));
    }
    return all;
}

TranscriptWindow::Result messages(const std::vector<DshSessionEvent>& events, std::int64_t limit, bool truncated) {
    const auto all = entries(events);
    auto window = TranscriptWindow::recent(all, limit);
    std::set<std::string> agentIds;
    for (const auto& e : window.entries) {
        if (e.message.role == Message::Role::agent) agentIds.insert(e.message.id);
    }
    std::map<std::string, std::string> finalText;
    for (const auto& event : events) {
        if (event.type != "assistant/message" || !counts(event)) continue;
        const std::string id = messageId(event);
        if (!agentIds.contains(id)) continue;
        if (auto text = event.messageText()) {
            finalText[id] = std::move(*text);
        } else {
            finalText.erase(id);
        }
    }
    window.entries = TranscriptWindow::refreshPathCandidates(std::move(window.entries), [&](const TranscriptEntry& e) {
        const auto found = finalText.find(e.message.id);
        return found == finalText.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
    window.hasEarlier = window.hasEarlier || truncated;
    return window;
}

bool hasOpenTurn(const std::vector<DshSessionEvent>& events) {
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        if (event->type == "turn/end") return false;
        if (event->type == "turn/start") return true;
    }
    return false;
}

}  // namespace wendro::DshTranscriptParser
