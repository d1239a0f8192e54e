#pragma once

// A port typed as text by a user or an agent.

#include <cstdint>
#include <optional>
#include <string_view>

namespace wendro {

// `text`, already trimmed, as a decimal integer with an optional leading "+" or "-" and any
// number of leading zeros ("0005173" is 5173); absent unless it is a whole number in 1 to 65535.
std::optional<std::int64_t> portFromText(std::string_view text);

}  // namespace wendro
