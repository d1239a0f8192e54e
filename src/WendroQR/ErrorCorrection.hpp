#pragma once

#include <array>
#include <optional>

namespace wendro {

// Raw values are ours (they index the block tables); the two-bit indicators the
// symbol carries are a separate mapping inside the encoder.
enum class ErrorCorrection : int {
    low = 0,
    medium = 1,
    quartile = 2,
    high = 3,
};

inline constexpr std::array<ErrorCorrection, 4> errorCorrectionAllCases = {ErrorCorrection::low, ErrorCorrection::medium,
                                                                           ErrorCorrection::quartile, ErrorCorrection::high};

constexpr std::optional<ErrorCorrection> errorCorrectionFromRaw(int raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<ErrorCorrection>(raw);
}

constexpr int rawValue(ErrorCorrection level) { return static_cast<int>(level); }

}  // namespace wendro
