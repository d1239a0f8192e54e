#pragma once

// libqrencode draws the same symbol independently when version, level and mask
// are fixed. Linked into the QR tests only.

#include "WendroQR/ErrorCorrection.hpp"

#include <qrencode.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Exported by libqrencode but not in its header: the only way to force a mask.
extern "C" QRcode* QRcode_encodeMask(QRinput* input, int mask);

namespace wendro::qrtest {

struct ReferenceSymbol {
    int version = 0;
    int size = 0;
    std::vector<bool> modules;
};

// libqrencode's symbol for one 8-bit segment at this version, level and mask (-1: its own choice).
inline ReferenceSymbol referenceSymbol(std::string_view bytes, int version, ErrorCorrection level, int mask) {
    static constexpr QRecLevel levels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
    QRinput* input = QRinput_new2(version, levels[rawValue(level)]);
    if (!input) throw std::runtime_error("QRinput_new2 failed");
    if (QRinput_append(input, QR_MODE_8, static_cast<int>(bytes.size()),
                       reinterpret_cast<const unsigned char*>(bytes.data())) != 0) {
        QRinput_free(input);
        throw std::runtime_error("QRinput_append failed");
    }
    QRcode* code = QRcode_encodeMask(input, mask);
    QRinput_free(input);
    if (!code) throw std::runtime_error("QRcode_encodeMask failed");
    ReferenceSymbol symbol{code->version, code->width, {}};
    symbol.modules.reserve(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    for (int i = 0; i < code->width * code->width; ++i) symbol.modules.push_back((code->data[i] & 1) != 0);
    QRcode_free(code);
    return symbol;
}

// A payload of exactly `length` bytes, different at every position and version.
inline std::string payload(std::size_t length, unsigned seed) {
    std::string out(length, '\0');
    std::uint32_t state = 2463534242U ^ seed;
    for (auto& c : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xFF);
    }
    return out;
}

inline std::string levelName(ErrorCorrection level) {
    static constexpr const char* names[] = {"low", "medium", "quartile", "high"};
    return names[rawValue(level)];
}

}  // namespace wendro::qrtest
