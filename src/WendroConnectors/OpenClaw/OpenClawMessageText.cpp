#include "WendroConnectors/OpenClaw/OpenClawMessageText.hpp"

namespace wendro::OpenClawMessageText {

std::optional<std::string> of(const JSONValue& content) {
    if (const std::string* text = content.stringValue()) return *text;
    if (const JSONValue::Array* parts = content.arrayValue()) {
        std::optional<std::string> joined;
        for (const JSONValue& part : *parts) {
            const std::string* text = part.stringValue();
            if (!text && part.objectValue()) {
                const JSONValue* type = part["type"];
                const JSONValue* partText = part["text"];
                if (type && type->stringValue() && *type->stringValue() == "text" && partText) text = partText->stringValue();
            }
            if (!text) continue;
            if (joined) *joined += "\n" + *text;
            else joined = *text;
        }
        return joined;
    }
    if (content.objectValue()) {
        if (const JSONValue* inner = content["content"]) return of(*inner);
        if (const JSONValue* text = content["text"]; text && text->stringValue()) return *text->stringValue();
    }
    return std::nullopt;
}

}  // namespace wendro::OpenClawMessageText
