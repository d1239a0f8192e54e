#pragma once

// What a Claude Code failure text means for the phone: not signed in, sign-in expired, or a
// usage limit with its reset time.

#include "WendroProtocol/FailureDiagnosis.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace wendro {

std::optional<FailureDiagnosis> classifyClaudeAuthFailure(const std::optional<std::string>& text);
// Sign-in problems first, then usage limits.
std::optional<FailureDiagnosis> classifyClaudeUsageLimit(const std::optional<std::string>& text);
// A hook's error type decides when it names one; otherwise the message is classified.
std::optional<FailureDiagnosis> classifyClaudeAPIError(const std::optional<std::string>& errorType,
                                                       const std::optional<std::string>& message);
// The instant after the last "|" (seconds since 1970, at least 9 digits) as an ISO-8601 text.
std::optional<std::string> parseClaudeResetTime(std::string_view text);

}  // namespace wendro
