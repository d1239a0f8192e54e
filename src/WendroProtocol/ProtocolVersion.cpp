#include "WendroProtocol/ProtocolVersion.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroProtocol/VersionOrder.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace wendro {
namespace {

std::vector<std::int64_t> components(std::string_view version) {
    std::vector<std::int64_t> out;
    std::size_t start = 0;
    while (start <= version.size()) {
        std::size_t dot = version.find('.', start);
        std::string_view piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!piece.empty()) {
            piece = UnicodeText::trimmedOfSpaces(piece);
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

std::map<std::string, std::string> ProtocolVersion::headers() { return {{std::string(headerName), std::string(current)}}; }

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
    return VersionOrder::compareNumbers(components(a), components(b)) < 0;
}

std::optional<ProtocolIncompatibility> ProtocolVersion::classify(int status, std::optional<std::string_view> relayVersion,
                                                                 std::string_view minimum) {
    if (status == appOutdatedStatus) return ProtocolIncompatibility::appOutdated;
    if (status == 101 || (status >= 200 && status <= 299) || status == 304) {
        std::string_view version = relayVersion ? UnicodeText::trimmedOfSpaces(*relayVersion) : std::string_view{};
        if (version.empty()) version = assumedRelayVersion;
        if (isLess(version, minimum)) return ProtocolIncompatibility::relayOutdated;
    }
    return std::nullopt;
}

}  // namespace wendro
