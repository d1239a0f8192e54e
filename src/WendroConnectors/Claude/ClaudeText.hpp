#pragma once

// Small text rules of the Claude connector's readers: lenient field lookup in JSON read from
// Claude Code, cutting by characters and line splitting.

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro::ClaudeText {

// The first of the keys whose value is a non-empty string.
std::optional<std::string> firstText(const JSONValue& object, std::initializer_list<std::string_view> keys);
// The member when it is a string (possibly empty).
const std::string* string(const JSONValue& object, std::string_view key);
// The member when it is the boolean true.
bool isTrue(const JSONValue& object, std::string_view key);

// The first `count` user-perceived characters.
inline std::string prefix(std::string_view text, std::size_t count) {
    return std::string(UnicodeText::characterPrefix(text, count));
}

// The name a phone session gets in claude, made from its first prompt: the first 80 characters,
// control characters and runs of white space as single spaces; none when nothing is left.
std::optional<std::string> sessionName(std::string_view prompt);
// Whether a session's custom title is a name this host gave it (from its first prompt, or the
// fixed name earlier builds gave every phone session), not one the user chose.
bool isHostSessionName(std::string_view title, std::string_view firstPrompt);

// Pieces between line breaks (U+000A to U+000D, U+0085, U+2028, U+2029), empty pieces kept.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace wendro::ClaudeText
