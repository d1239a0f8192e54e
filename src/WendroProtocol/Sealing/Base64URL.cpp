#include "WendroProtocol/Sealing/Base64URL.hpp"

#include <array>

namespace wendro {
namespace {

constexpr char standardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of a character, with "-" and "_" read as "+" and "/"; 64 for "=", 255 for anything else.
constexpr std::array<std::uint8_t, 256> decodeTable = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(255);
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(standardAlphabet[i])] = static_cast<std::uint8_t>(i);
        t[static_cast<unsigned char>(urlAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    t['='] = 64;
    return t;
}();

std::string encodeWith(ByteView bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Decodes text whose length is a multiple of 4; `urlSafe` decides which of the two
// alphabets' specials are allowed ("-_" and "+/" both for the URL-safe decoder).
std::optional<Bytes> decodePadded(std::string_view text, bool allowUrlAlphabet) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint8_t v[4];
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (!allowUrlAlphabet && (c == '-' || c == '_')) return std::nullopt;
            v[k] = decodeTable[static_cast<unsigned char>(c)];
            if (v[k] == 255) return std::nullopt;
        }
        bool last = i + 4 == text.size();
        // "=" may stand only in the last two places of the last group, and a padded third
        // place needs a padded fourth.
        if (v[0] == 64 || v[1] == 64) return std::nullopt;
        if ((v[2] == 64 || v[3] == 64) && !last) return std::nullopt;
        if (v[2] == 64 && v[3] != 64) return std::nullopt;
        std::uint32_t word = (std::uint32_t{v[0]} << 18) | (std::uint32_t{v[1]} << 12);
        out.push_back(static_cast<std::uint8_t>(word >> 16));
        if (v[2] == 64) break;
        word |= std::uint32_t{v[2]} << 6;
        out.push_back(static_cast<std::uint8_t>(word >> 8));
        if (v[3] == 64) break;
        word |= v[3];
        out.push_back(static_cast<std::uint8_t>(word));
    }
    return out;
}

}  // namespace

std::string Base64URL::encode(ByteView bytes) { return encodeWith(bytes, urlAlphabet, false); }

std::optional<Bytes> Base64URL::decode(std::string_view text) {
    std::size_t r = text.size() % 4;
    if (r == 1) return std::nullopt;
    if (r == 0) return decodePadded(text, true);
    std::string padded(text);
    padded.append(4 - r, '=');
    return decodePadded(padded, true);
}

std::string Base64::encode(ByteView bytes) { return encodeWith(bytes, standardAlphabet, true); }

std::optional<Bytes> Base64::decode(std::string_view text) { return decodePadded(text, false); }

}  // namespace wendro
