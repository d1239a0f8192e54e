#pragma once

// The rules that tell conversation from noise in a Claude Code transcript line (one JSON object),
// shared by the message reader, the session history and the connector.

#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

struct ClaudeHookEvent;

namespace ClaudeTranscript {
inline constexpr std::array<std::string_view, 2> interruptMarkers = {"[Request interrupted by user]",
                                                                     "[Request interrupted by user for tool use]"};
inline constexpr std::array<std::string_view, 2> contextTags = {"system-reminder", "task-notification"};
inline constexpr std::size_t lastMessageLimit = 500;
}  // namespace ClaudeTranscript

// The message body of a line: message.content, else the line's own content.
const JSONValue* lineContent(const JSONValue& line);
// A string as it is; an array of text blocks joined with "\n"; else none.
std::optional<std::string> transcriptPlainText(const JSONValue& content);
bool isInterruptMarkerLine(const JSONValue& line);
// Meta lines, interrupt markers, and messages Claude Code made itself (except API errors).
bool isNoiseLine(const JSONValue& line);
// The text (and narration) of an assistant line that is not noise, trimmed; none when empty.
std::optional<std::string> assistantLineText(const JSONValue& line);
// assistantLineText of the file's last line that has one.
std::optional<std::string> lastAssistantText(const std::string& path);
// The stopped turn's last assistant message (the event's own, else the transcript's), cut to 500 characters.
std::optional<std::string> finalAssistantMessage(const ClaudeHookEvent& event);
// Without the tagged passages Claude Code adds to user text; an unclosed tag runs to the end.
std::string stripContextTags(std::string text);

}  // namespace wendro
