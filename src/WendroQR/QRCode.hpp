#pragma once

#include "WendroQR/ErrorCorrection.hpp"
#include "WendroQR/QRCodeError.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace wendro {

// A QR Code Model 2 symbol: one byte-mode segment, no ECI, the smallest version
// that fits at the requested level. Immutable; made only by the encode operations.
class QRCode {
public:
    // Throws QRCodeError::dataTooLong when version 40 is too small. A given mask
    // (0 to 7) is applied as is; without one the lowest penalty wins, ties to the
    // lower mask number.
    static QRCode encode(std::span<const std::uint8_t> bytes, ErrorCorrection level, std::optional<int> mask = std::nullopt);
    // The UTF-8 bytes of the text, mask chosen by the encoder.
    static QRCode encodeText(std::string_view text, ErrorCorrection level);

    int version() const noexcept { return version_; }
    int size() const noexcept { return size_; }
    ErrorCorrection errorCorrection() const noexcept { return errorCorrection_; }
    int mask() const noexcept { return mask_; }
    // size × size, row-major: the module in column x, row y is at y × size + x; true is dark.
    const std::vector<bool>& modules() const noexcept { return modules_; }

    // False for any coordinate outside the symbol.
    bool module(int x, int y) const noexcept {
        if (x < 0 || y < 0 || x >= size_ || y >= size_) return false;
        return modules_[static_cast<std::size_t>(y) * static_cast<std::size_t>(size_) + static_cast<std::size_t>(x)];
    }

    friend bool operator==(const QRCode&, const QRCode&) = default;

private:
    QRCode(int version, ErrorCorrection level, int mask, std::vector<bool> modules)
        : version_(version), size_(4 * version + 17), errorCorrection_(level), mask_(mask), modules_(std::move(modules)) {}

    int version_;
    int size_;
    ErrorCorrection errorCorrection_;
    int mask_;
    std::vector<bool> modules_;
};

}  // namespace wendro
