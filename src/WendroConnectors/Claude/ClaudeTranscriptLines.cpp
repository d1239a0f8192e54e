#include "WendroConnectors/Claude/ClaudeTranscriptLines.hpp"

#include "WendroConnectors/Claude/ClaudeFiles.hpp"
#include "WendroConnectors/Claude/ClaudeHookEvent.hpp"
#include "WendroConnectors/Claude/ClaudeMessageReader.hpp"
#include "WendroConnectors/Claude/ClaudeText.hpp"

#include <algorithm>

namespace wendro {

namespace {

// "type", or "role" when "type" is not a string.
const std::string* lineKind(const JSONValue& line) {
    if (const std::string* type = ClaudeText::string(line, "type")) return type;
    return ClaudeText::string(line, "role");
}

}  // namespace

const JSONValue* lineContent(const JSONValue& line) {
    if (const JSONValue* message = line["message"]; message && message->objectValue())
        if (const JSONValue* content = (*message)["content"]) return content;
    return line["content"];
}

std::optional<std::string> transcriptPlainText(const JSONValue& content) {
    if (const std::string* text = content.stringValue()) return *text;
    const JSONValue::Array* blocks = content.arrayValue();
    if (!blocks || blocks->empty()) return std::nullopt;
    std::string joined;
    bool first = true;
    for (const JSONValue& block : *blocks) {
        const JSONValue::Object* object = block.objectValue();
        const std::string* type = object ? ClaudeText::string(block, "type") : nullptr;
        if (!object || object->empty() || !type || *type != "text") return std::nullopt;
        const std::string* text = ClaudeText::string(block, "text");
        if (!text) continue;
        if (!first) joined += '\n';
        first = false;
        joined += *text;
    }
    return joined;
}

bool isInterruptMarkerLine(const JSONValue& line) {
    const std::string* type = ClaudeText::string(line, "type");
    const JSONValue* message = line["message"];
    if (!type || *type != "user" || !message || !message->objectValue()) return false;
    const JSONValue* content = (*message)["content"];
    if (!content) return false;
    auto text = transcriptPlainText(*content);
    if (!text) return false;
    std::string_view kept = UnicodeText::trimmed(*text);
    return std::find(ClaudeTranscript::interruptMarkers.begin(), ClaudeTranscript::interruptMarkers.end(), kept) !=
           ClaudeTranscript::interruptMarkers.end();
}

bool isNoiseLine(const JSONValue& line) {
    if (ClaudeText::isTrue(line, "isMeta")) return true;
    if (isInterruptMarkerLine(line)) return true;
    if (const JSONValue* message = line["message"]; message && message->objectValue()) {
        if (const std::string* model = ClaudeText::string(*message, "model"); model && *model == "<synthetic>")
            return !ClaudeText::isTrue(line, "isApiErrorMessage");
    }
    return false;
}

std::optional<std::string> assistantLineText(const JSONValue& line) {
    const std::string* kind = lineKind(line);
    if (!kind || *kind != "assistant" || isNoiseLine(line)) return std::nullopt;
    const JSONValue* content = lineContent(line);
    if (!content) return std::nullopt;
    std::string text;
    if (const std::string* plain = content->stringValue()) {
        text = UnicodeText::trimmed(*plain);
    } else if (const JSONValue::Array* blocks = content->arrayValue()) {
        std::string joined;
        bool first = true;
        for (const JSONValue& block : *blocks) {
            if (!block.objectValue()) continue;
            std::optional<std::string> piece;
            if (const std::string* blockText = ClaudeText::string(block, "text")) piece = *blockText;
            else piece = ClaudeMessageReader::narrationText(block);
            if (!piece) continue;
            if (!first) joined += '\n';
            first = false;
            joined += *piece;
        }
        text = UnicodeText::trimmed(joined);
    }
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> lastAssistantText(const std::string& path) {
    std::optional<std::string> found;
    ClaudeFiles::forEachLineBackward(path, [&](std::string_view raw) {
        auto line = JSONValue::tryParse(utf8Replacing(raw));
        if (!line || !line->objectValue()) return false;
        found = assistantLineText(*line);
        return found.has_value();
    });
    return found;
}

std::optional<std::string> finalAssistantMessage(const ClaudeHookEvent& event) {
    std::optional<std::string> text;
    if (event.lastAssistantMessage) {
        std::string kept(UnicodeText::trimmed(*event.lastAssistantMessage));
        if (!kept.empty()) text = std::move(kept);
    }
    if (!text && event.transcriptPath) text = lastAssistantText(*event.transcriptPath);
    if (!text) return std::nullopt;
    return ClaudeText::prefix(*text, ClaudeTranscript::lastMessageLimit);
}

std::string stripContextTags(std::string text) {
    for (std::string_view tag : ClaudeTranscript::contextTags) {
        const std::string open = "<" + std::string(tag) + ">";
        const std::string close = "</" + std::string(tag) + ">";
        for (std::size_t at; (at = text.find(open)) != std::string::npos;) {
            const std::size_t end = text.find(close, at + open.size());
            text.erase(at, end == std::string::npos ? std::string::npos : end + close.size() - at);
        }
    }
    return text;
}

}  // namespace wendro
