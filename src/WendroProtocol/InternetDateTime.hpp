#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace wendro {

// An ISO 8601 internet date-time with whole seconds: "YYYY-MM-DDTHH:MM:SS" followed by "Z" or
// "+HH:MM" / "-HH:MM". None for anything else (fractions included), and for an instant outside the
// system clock's range (about 1678 to 2262), which would overflow wherever it meets the clock.
std::optional<std::chrono::sys_seconds> parseInternetDateTime(std::string_view text);

// The same, also with a fraction of a second after the seconds ("...:SS.123456Z"); the fraction
// is kept to the millisecond.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> parseInternetDateTimeWithFraction(std::string_view text);

// Seconds since the epoch as read from an agent's own records; none where the system clock cannot
// hold them (or they are no number).
std::optional<std::chrono::system_clock::time_point> systemTimeFromSeconds(double seconds);

}  // namespace wendro
