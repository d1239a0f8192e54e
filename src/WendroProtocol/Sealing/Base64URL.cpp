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
    std::size_t full = bytes.size() / 3, rest = bytes.size() % 3;
    std::string out(full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '=');
    char* o = out.data();
    const std::uint8_t* in = bytes.data();
    for (std::size_t i = 0; i < full; ++i, in += 3, o += 4) {
        std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
    }
    if (rest != 0) {
        std::uint32_t v = std::uint32_t{in[0]} << 16;
        if (rest == 2) v |= std::uint32_t{in[1]} << 8;
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
    }
    return out;
}

// Decodes text whose length is a multiple of 4; `urlSafe` decides which of the two
// alphabets' specials are allowed ("-_" and "+/" both for the URL-safe decoder).
std::optional<Bytes> decodePadded(std::string_view text, bool allowUrlAlphabet) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out(text.size() / 4 * 3);
    std::uint8_t* o = out.data();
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
        *o++ = static_cast<std::uint8_t>(word >> 16);
        if (v[2] == 64) break;
        word |= std::uint32_t{v[2]} << 6;
        *o++ = static_cast<std::uint8_t>(word >> 8);
        if (v[3] == 64) break;
        word |= v[3];
        *o++ = static_cast<std::uint8_t>(word);
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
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
