#pragma once

#include "WendroQR/ErrorCorrection.hpp"

namespace wendro {

// Bytes that one byte-mode segment can carry in a symbol of this version (1 to 40) at this level.
int qrByteCapacity(int version, ErrorCorrection level);

}  // namespace wendro
