#pragma once

#include <string>

#include "WendroQR/QRCode.hpp"

namespace wendro {

// Draws a symbol with half-block characters, two module rows per line.
namespace QRTerminal {

// `border` modules of quiet zone on every side (negative counts as 0). With
// `darkAsInk` false the light modules and the quiet zone are inked instead, for
// terminals that draw light text on a dark background. Lines are joined with
// "\n", without one after the last.
std::string render(const QRCode& symbol, int border, bool darkAsInk);

}  // namespace QRTerminal
}  // namespace wendro
