#include "WendroQR/QRTerminal.hpp"

#include <algorithm>

namespace wendro::QRTerminal {

std::string render(const QRCode& symbol, int border, bool darkAsInk) {
  const int b = std::max(0, border);
  const int size = symbol.size();
  const int width = size + 2 * b;
  const int lines = (width + 1) / 2;

  const auto inked = [&](int x, int y) {
    if (y >= size + b) return false;  // below the bottom quiet zone
    if (x >= 0 && y >= 0 && x < size && y < size) return symbol.module(x, y) == darkAsInk;
    return !darkAsInk;
  };

  std::string out;
  out.reserve(static_cast<std::size_t>(lines) * (static_cast<std::size_t>(width) * 3 + 1));
  for (int y = -b; y < size + b; y += 2) {
    if (y != -b) out += '\n';
    for (int x = -b; x < size + b; ++x) {
      const bool upper = inked(x, y);
      const bool lower = inked(x, y + 1);
      if (upper && lower) out += "\u2588";
      else if (upper) out += "\u2580";
      else if (lower) out += "\u2584";
      else out += ' ';
    }
  }
  return out;
}

}  // namespace wendro::QRTerminal
