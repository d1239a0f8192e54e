#pragma once

// zbarimg as the decoding oracle: symbols are written as plain PBM and read back.
// Also reads a half-block terminal rendering back into modules.

#include "Support/TempFolder.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <stdlib.h>
#include <sys/wait.h>

namespace wendro::qrtest {

using testsupport::TempFolder;

// Plain PBM (P1) with a four-module quiet zone, four pixels per module.
inline void writePbm(const std::filesystem::path& file, const std::vector<bool>& modules, int size) {
    constexpr int quiet = 4;
    constexpr int scale = 4;
    const int pixels = (size + 2 * quiet) * scale;
    std::ofstream out(file);
    out << "P1\n" << pixels << ' ' << pixels << '\n';
    for (int py = 0; py < pixels; ++py) {
        const int y = py / scale - quiet;
        std::string row;
        row.reserve(static_cast<std::size_t>(pixels) * 2);
        for (int px = 0; px < pixels; ++px) {
            const int x = px / scale - quiet;
            const bool dark =
                x >= 0 && y >= 0 && x < size && y < size &&
                modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)];
            row += dark ? '1' : '0';
            row += ' ';
        }
        out << row << '\n';
    }
}

// The decoded text, or nothing when zbarimg finds no symbol. zbarimg's stderr
// always carries a D-Bus complaint, so only stdout is read.
inline std::optional<std::string> zbarDecode(const std::filesystem::path& image) {
    const std::string command = "zbarimg --quiet --raw '" + image.string() + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start zbarimg");
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status)) throw std::runtime_error("zbarimg did not exit normally");
    if (WEXITSTATUS(status) == 127) throw std::runtime_error("zbarimg is not installed (Debian zbar-tools)");
    if (WEXITSTATUS(status) != 0) return std::nullopt;
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

inline std::optional<std::string> decodeModules(const std::vector<bool>& modules, int size) {
    TempFolder dir;
    const auto file = dir.path() / "symbol.pbm";
    writePbm(file, modules, size);
    return zbarDecode(file);
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

// One cell per character, bit 0 the upper and bit 1 the lower half inked.
inline std::vector<int> renderedCells(const std::string& line) {
    std::vector<int> out;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == ' ') {
            out.push_back(0);
            ++i;
            continue;
        }
        const std::string glyph = line.substr(i, 3);
        if (glyph == "\u2588") out.push_back(3);
        else if (glyph == "\u2580") out.push_back(1);
        else if (glyph == "\u2584") out.push_back(2);
        else throw std::runtime_error("unexpected character in rendering");
        i += 3;
    }
    return out;
}

// Reads rendered lines back into a grid of `side` modules per side (symbol plus
// quiet zone), true where the code is dark whatever the inking.
inline std::vector<bool> parseRendering(const std::vector<std::string>& lines, int side, bool darkAsInk) {
    std::vector<bool> grid(static_cast<std::size_t>(side * side));
    if (lines.size() != static_cast<std::size_t>((side + 1) / 2)) throw std::runtime_error("wrong number of lines");
    for (std::size_t row = 0; row < lines.size(); ++row) {
        const auto line = renderedCells(lines[row]);
        if (line.size() != static_cast<std::size_t>(side)) throw std::runtime_error("line of the wrong width");
        for (int x = 0; x < side; ++x) {
            for (int half = 0; half < 2; ++half) {
                const int y = static_cast<int>(row) * 2 + half;
                if (y >= side) continue;
                const bool inked = (line[static_cast<std::size_t>(x)] >> half) & 1;
                grid[static_cast<std::size_t>(y * side + x)] = inked == darkAsInk;
            }
        }
    }
    return grid;
}

}  // namespace wendro::qrtest
