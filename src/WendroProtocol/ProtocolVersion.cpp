#include "WendroProtocol/ProtocolVersion.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace wendro {
namespace {

// Length of the space separator (or tab) that starts at `i`, else 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
    auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    if (s[i] == ' ' || s[i] == '\t') return 1;
    if (u(i) == 0xC2 && i + 1 < s.size() && u(i + 1) == 0xA0) return 2;  // U+00A0
    if (i + 2 >= s.size()) return 0;
    if (u(i) == 0xE1 && u(i + 1) == 0x9A && u(i + 2) == 0x80) return 3;  // U+1680
    if (u(i) == 0xE2 && u(i + 1) == 0x80 && (u(i + 2) <= 0x8A || u(i + 2) == 0xAF)) return 3;  // U+2000-200A, 202F
    if (u(i) == 0xE2 && u(i + 1) == 0x81 && u(i + 2) == 0x9F) return 3;  // U+205F
    if (u(i) == 0xE3 && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the space separator that ends just before `end`, else 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
    for (std::size_t n = 1; n <= 3 && n <= end; ++n)
        if (spaceAt(s, end - n) == n) return n;
    return 0;
}

std::vector<std::int64_t> components(std::string_view version) {
    std::vector<std::int64_t> out;
    std::size_t start = 0;
    while (start <= version.size()) {
        std::size_t dot = version.find('.', start);
        std::string_view piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!piece.empty()) {
            piece = trimUnicodeSpaces(piece);
            std::int64_t value = 0;
            std::string_view digits = piece;
            bool negative = false;
            if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
                negative = digits[0] == '-';
                digits.remove_prefix(1);
            }
            bool allDigits = !digits.empty();
            for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
            if (allDigits) {
                // Parse with the sign so that the 64-bit minimum reads too.
                std::string signedText;
                if (negative) signedText.push_back('-');
                signedText.append(digits);
                auto [ptr, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
                if (ec != std::errc() || ptr != signedText.data() + signedText.size()) value = 0;
            }
            out.push_back(value);
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

}  // namespace

std::string_view trimUnicodeSpaces(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        std::size_t n = spaceAt(text, begin);
        if (n == 0) break;
        begin += n;
    }
    while (end > begin) {
        std::size_t n = spaceBefore(text, end);
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::map<std::string, std::string> ProtocolVersion::headers() {
    return {{std::string(headerName), std::string(current)}};
}

bool ProtocolVersion::isValid(std::string_view version) {
    int pieces = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = version.find('.', start);
        std::string_view piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (piece.empty() || piece.size() > 4) return false;
        for (char c : piece)
            if (c < '0' || c > '9') return false;
        ++pieces;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces == 2 || pieces == 3;
}

bool ProtocolVersion::isLess(std::string_view a, std::string_view b) {
    auto x = components(a), y = components(b);
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        std::int64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q) return p < q;
    }
    return false;
}

std::optional<ProtocolIncompatibility> ProtocolVersion::classify(int status, std::optional<std::string_view> relayVersion,
                                                                 std::string_view minimum) {
    if (status == appOutdatedStatus) return ProtocolIncompatibility::appOutdated;
    if (status == 101 || (status >= 200 && status <= 299) || status == 304) {
        std::string_view version = relayVersion ? trimUnicodeSpaces(*relayVersion) : std::string_view{};
        if (version.empty()) version = assumedRelayVersion;
        if (isLess(version, minimum)) return ProtocolIncompatibility::relayOutdated;
    }
    return std::nullopt;
}

}  // namespace wendro
