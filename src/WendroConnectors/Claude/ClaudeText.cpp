#include "WendroConnectors/Claude/ClaudeText.hpp"

namespace wendro::ClaudeText {

std::optional<std::string> firstText(const JSONValue& object, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        const JSONValue* value = object[key];
        const std::string* text = value ? value->stringValue() : nullptr;
        if (text && !text->empty()) return *text;
    }
    return std::nullopt;
}

const std::string* string(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    return value ? value->stringValue() : nullptr;
}

bool isTrue(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    auto flag = value ? value->boolValue() : std::nullopt;
    return flag && *flag;
}

std::optional<std::string> sessionName(std::string_view prompt) {
    const std::string cut = prefix(UnicodeText::trimmed(prompt), 80);
    // Control characters become spaces; 0x80-0x9F arrive as two bytes C2 80-9F.
    std::string spaced;
    for (std::size_t i = 0; i < cut.size(); ++i) {
        const auto c = static_cast<unsigned char>(cut[i]);
        if (c < 0x20 || c == 0x7F) {
            spaced += ' ';
        } else if (c == 0xC2 && i + 1 < cut.size() && static_cast<unsigned char>(cut[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(cut[i + 1]) <= 0x9F) {
            spaced += ' ';
            ++i;
        } else {
            spaced += cut[i];
        }
    }
    std::string name = UnicodeText::collapsedWhiteSpace(spaced);
    if (name.empty()) return std::nullopt;
    return name;
}

bool isHostSessionName(std::string_view title, std::string_view firstPrompt) {
    if (title == "Wendro") return true;
    const auto name = sessionName(firstPrompt);
    return name && *name == title;
}

namespace {

// Byte length of a line break at the front of s, 0 when there is none.
std::size_t lineBreakAt(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (s.starts_with("\xC2\x85")) return 2;
    if (s.starts_with("\xE2\x80\xA8") || s.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t n = lineBreakAt(text.substr(i))) {
            pieces.push_back(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace wendro::ClaudeText
