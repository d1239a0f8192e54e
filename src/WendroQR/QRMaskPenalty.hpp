#pragma once

#include <cstdint>
#include <span>

namespace wendro {

// The mask penalty of a square module grid (size × size, row-major, nonzero is
// dark): runs, 2 × 2 blocks, finder-like patterns and the dark/light balance.
int qrMaskPenalty(std::span<const std::uint8_t> modules, int size);

}  // namespace wendro
