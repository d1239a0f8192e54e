#pragma once

#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <optional>
#include <string>

namespace wendro::OpenClawMessageText {

// The text of an OpenClaw chat message or content: a string itself; for an array the strings
// and "text" parts joined with "\n" (none without any); for an object its "content" (even when
// that gives none), else its "text".
std::optional<std::string> of(const JSONValue& content);

}  // namespace wendro::OpenClawMessageText
