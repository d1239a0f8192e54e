#include "WendroTools/PortText.hpp"

namespace wendro {

std::optional<std::int64_t> portFromText(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 65535) return std::nullopt;  // any longer number is out of range too
    }
    if (negative || value < 1) return std::nullopt;
    return value;
}

}  // namespace wendro
