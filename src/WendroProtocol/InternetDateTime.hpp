#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace wendro {

// An ISO 8601 internet date-time with whole seconds: "YYYY-MM-DDTHH:MM:SS" followed by "Z" or
// "+HH:MM" / "-HH:MM". None for anything else (fractions included).
std::optional<std::chrono::sys_seconds> parseInternetDateTime(std::string_view text);

// The same, also with a fraction of a second after the seconds ("...:SS.123456Z"); the fraction
// is kept to the millisecond.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> parseInternetDateTimeWithFraction(std::string_view text);

}  // namespace wendro
