#include "WendroProtocol/Sealing/Base64URL.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Two characters per 12 bits of input: one lookup gives a character pair, so a 64-bit load
// of six input bytes becomes four lookups and one 64-bit store.
using PairTable = std::array<std::uint16_t, 4096>;

constexpr PairTable pairTable(const char* alphabet) {
    PairTable t{};
    for (int i = 0; i < 4096; ++i) {
        // Little-endian store order: the first character in the low byte.
        t[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[i >> 6]) |
                                                                    (static_cast<unsigned char>(alphabet[i & 63]) << 8));
    }
    return t;
}

constexpr PairTable standardPairs = pairTable(standardAlphabet);
constexpr PairTable urlPairs = pairTable(urlAlphabet);

std::uint64_t loadBigEndian64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
}

#if defined(__x86_64__)
// 12 bytes in each half (spread to 16 as 3-byte groups) to their 32 characters, by the
// multiply-shift method of Muła and Lemire; `offsets` turns each value's range into characters.
__attribute__((target("avx2"), always_inline)) inline __m256i encodeStep(__m256i v, __m256i offsets) {
    const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    v = _mm256_or_si256(a, b);  // one 6-bit value per byte
    __m256i index = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
    return _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, index));
}

// 24 bytes to 32 characters per step with AVX2; returns how many input bytes it took, a multiple
// of 24 that leaves the last few to the caller. `specials` are the offsets that turn the values
// 62 and 63 into the alphabet's two characters.
__attribute__((target("avx2"))) std::size_t encodeAvx2(const std::uint8_t* in, std::size_t size, char* out,
                                                       std::int8_t special62, std::int8_t special63) {
    // Offset from a value to its character, by range: A-Z, a-z, 0-9 (eleven slots), 62, 63.
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, special62, special63, 0, 0, 65, 71,
                                             -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, special62, special63, 0, 0);
    if (size < 28) return 0;
    // The first step reads 28 bytes in two 16-byte loads, 12 apart, and takes 24.
    {
        const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                                1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
        const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), encodeStep(v, offsets));
    }
    // The later ones load 32 bytes from 4 before the step, so that each half holds its 12 bytes
    // (the low half at 4, the high half at 0) without an insert.
    const __m256i spread = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    std::size_t done = 24;
    out += 32;
    while (size - done >= 52) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done - 4));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done + 20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), encodeStep(_mm256_shuffle_epi8(v0, spread), offsets));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), encodeStep(_mm256_shuffle_epi8(v1, spread), offsets));
        done += 48;
        out += 64;
    }
    while (size - done >= 28) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done - 4));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), encodeStep(_mm256_shuffle_epi8(v, spread), offsets));
        done += 24;
        out += 32;
    }
    return done;
}

// 48 bytes to 64 characters per step with AVX-512 VBMI, by the method of Muła and Lemire: a byte
// shuffle puts each 3-byte group in a 32-bit word, a multishift picks its four 6-bit values, and a
// second shuffle looks them up in the alphabet (64 bytes, one register). Each step reads 64 bytes;
// returns how many it took, a multiple of 48 that leaves the last few to the narrower ways.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t encodeAvx512Vbmi(const std::uint8_t* in, std::size_t size,
                                                                                    char* out, const char* alphabet) {
    const __m512i lookup = _mm512_loadu_si512(alphabet);
    const __m512i spread = _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10, 0x13141213,
                                             0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122, 0x25262425, 0x28292728,
                                             0x2b2c2a2b, 0x2e2f2d2e);
    // Bit offsets of the four values in each word: 10, 4, 22, 16.
    const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040a);
    std::size_t done = 0;
    while (size - done >= 64) {
        const __m512i words = _mm512_permutexvar_epi8(spread, _mm512_loadu_si512(in + done));
        const __m512i values = _mm512_multishift_epi64_epi8(shifts, words);
        _mm512_storeu_si512(out, _mm512_permutexvar_epi8(values, lookup));
        done += 48;
        out += 64;
    }
    return done;
}

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

bool hasAvx512Vbmi() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi");
    return has;
}
#endif

Base64Encoder widest() {
#if defined(__x86_64__)
    if (hasAvx512Vbmi()) return Base64Encoder::avx512vbmi;
    if (hasAvx2()) return Base64Encoder::avx2;
#endif
    return Base64Encoder::plain;
}

// Writes the encoding of `bytes` to `o` (exactly encodedLength characters) and returns the end.
char* encodeInto(ByteView bytes, char* o, const char* alphabet, const PairTable& pairs, bool pad,
                 Base64Encoder way = widest()) {
    const std::uint8_t* in = bytes.data();
    std::size_t left = bytes.size();
#if defined(__x86_64__)
    if (way == Base64Encoder::avx512vbmi) {
        const std::size_t taken = encodeAvx512Vbmi(in, left, o, alphabet);
        in += taken;
        o += taken / 3 * 4;
        left -= taken;
    }
    if (way != Base64Encoder::plain) {
        const auto offset = [&](int value) { return static_cast<std::int8_t>(alphabet[value] - value); };
        const std::size_t taken = encodeAvx2(in, left, o, offset(62), offset(63));
        in += taken;
        o += taken / 3 * 4;
        left -= taken;
    }
#endif
    // Six bytes per step; each 64-bit load reads two bytes past them, so stop eight short.
    while (left >= 8) {
        const std::uint64_t v = loadBigEndian64(in);
        const std::uint64_t out = std::uint64_t{pairs[(v >> 52) & 0xFFF]} | (std::uint64_t{pairs[(v >> 40) & 0xFFF]} << 16) |
                                  (std::uint64_t{pairs[(v >> 28) & 0xFFF]} << 32) |
                                  (std::uint64_t{pairs[(v >> 16) & 0xFFF]} << 48);
        std::memcpy(o, &out, sizeof out);
        in += 6;
        o += 8;
        left -= 6;
    }
    for (; left >= 3; in += 3, o += 4, left -= 3) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        const std::uint16_t hi = pairs[v >> 12], lo = pairs[v & 0xFFF];
        std::memcpy(o, &hi, 2);
        std::memcpy(o + 2, &lo, 2);
    }
    if (left != 0) {
        std::uint32_t v = std::uint32_t{in[0]} << 16;
        if (left == 2) v |= std::uint32_t{in[1]} << 8;
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        if (left == 2) *o++ = alphabet[(v >> 6) & 63];
        else if (pad) *o++ = '=';
        if (pad) *o++ = '=';
    }
    return o;
}

std::size_t lengthFor(std::size_t size, bool pad) {
    const std::size_t full = size / 3, rest = size % 3;
    return full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

std::string encodeWith(ByteView bytes, const char* alphabet, const PairTable& pairs, bool pad) {
    std::string out;
    const std::size_t length = lengthFor(bytes.size(), pad);
#if defined(__cpp_lib_string_resize_and_overwrite)
    // Every character is written: filling the text first would cost a fifth of the encoding.
    // The length is our own, not the one handed to the writer: libstdc++ 12 hands it the
    // capacity it allocated, which can be more.
    out.resize_and_overwrite(length, [&](char* text, std::size_t) {
        encodeInto(bytes, text, alphabet, pairs, pad);
        return length;
    });
#else
    out.resize(length);
    encodeInto(bytes, out.data(), alphabet, pairs, pad);
#endif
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

std::string Base64URL::encode(ByteView bytes) { return encodeWith(bytes, urlAlphabet, urlPairs, false); }

std::size_t Base64URL::encodedLength(std::size_t size) { return lengthFor(size, false); }

char* Base64URL::encode(ByteView bytes, char* out) { return encodeInto(bytes, out, urlAlphabet, urlPairs, false); }

char* Base64URL::encode(ByteView bytes, char* out, Base64Encoder way) {
    return encodeInto(bytes, out, urlAlphabet, urlPairs, false, way);
}

bool Base64URL::has(Base64Encoder way) {
#if defined(__x86_64__)
    if (way == Base64Encoder::avx512vbmi) return hasAvx512Vbmi();
    if (way == Base64Encoder::avx2) return hasAvx2();
#endif
    return way == Base64Encoder::plain;
}

std::optional<Bytes> Base64URL::decode(std::string_view text) {
    std::size_t r = text.size() % 4;
    if (r == 1) return std::nullopt;
    if (r == 0) return decodePadded(text, true);
    std::string padded(text);
    padded.append(4 - r, '=');
    return decodePadded(padded, true);
}

std::string Base64::encode(ByteView bytes) { return encodeWith(bytes, standardAlphabet, standardPairs, true); }

std::optional<Bytes> Base64::decode(std::string_view text) { return decodePadded(text, false); }

}  // namespace wendro
