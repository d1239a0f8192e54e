#pragma once

#include <string>
#include <vector>

namespace wendro {

class QRCode;

// Draws a symbol with half-block characters, two module rows per line.
namespace QRTerminal {

// `border` modules of quiet zone on every side (negative counts as 0). With
// `darkAsInk` false the light modules and the quiet zone are inked instead, for
// terminals that draw light text on a dark background. Lines are joined with
// "\n", without one after the last.
std::string render(const QRCode& symbol, int border, bool darkAsInk);

// The symbol in its own colours, whatever the terminal's theme: dark modules in black on a
// white background (SGR 30 and 47 around each line, reset at its end). `border` modules of
// quiet zone at the top and the sides and one less at the bottom, which saves the line that
// would hold only half a module row of quiet zone (the white background fills the lower half of
// the last line anyway). One string per line, without line ends.
std::vector<std::string> renderOnLight(const QRCode& symbol, int border);

}  // namespace QRTerminal
}  // namespace wendro
