#include "WendroQR/QRTerminal.hpp"

#include "WendroQR/QRCode.hpp"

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

std::vector<std::string> renderOnLight(const QRCode& symbol, int border) {
    const int b = std::max(0, border);
    const int size = symbol.size();
    const int bottom = std::max(0, b - 1);
    std::vector<std::string> lines;
    for (int y = -b; y < size + bottom; y += 2) {
        std::string line = "\x1b[30;47m";
        line.reserve(static_cast<std::size_t>(size + 2 * b) * 3 + 16);
        for (int x = -b; x < size + b; ++x) {
            const bool upper = symbol.module(x, y);
            const bool lower = y + 1 < size + bottom && symbol.module(x, y + 1);
            if (upper && lower) line += "\u2588";
            else if (upper) line += "\u2580";
            else if (lower) line += "\u2584";
            else line += ' ';
        }
        line += "\x1b[0m";
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace wendro::QRTerminal
