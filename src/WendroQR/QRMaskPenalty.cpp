#include "WendroQR/QRMaskPenalty.hpp"

#include <array>
#include <cstdlib>
#include <vector>

namespace wendro {
namespace {

// Runs of five or more (N1) and the 1:1:3:1:1 finder-like pattern with four
// light modules on a side (N3); outside the line counts as light.
int linePenalty(const std::vector<std::uint8_t>& line) {
    const int n = static_cast<int>(line.size());
    int penalty = 0;

    int run = 0;
    for (int i = 0; i < n; ++i) {
        run = (i > 0 && line[i] == line[i - 1]) ? run + 1 : 1;
        const bool ends = i + 1 == n || line[i + 1] != line[i];
        if (ends && run >= 5) penalty += run - 2;
    }

    constexpr std::array<std::uint8_t, 7> finder = {1, 0, 1, 1, 1, 0, 1};
    auto lightSpan = [&](int from, int to) {
        for (int i = from; i <= to; ++i) {
            if (i >= 0 && i < n && line[i]) return false;
        }
        return true;
    };
    for (int p = 0; p + 6 < n; ++p) {
        bool match = true;
        for (int k = 0; k < 7 && match; ++k) match = line[p + k] == finder[k];
        if (!match) continue;
        if (lightSpan(p - 4, p - 1)) penalty += 40;
        if (lightSpan(p + 7, p + 10)) penalty += 40;
    }
    return penalty;
}

}  // namespace

int qrMaskPenalty(std::span<const std::uint8_t> modules, int size) {
    const auto at = [&](int x, int y) -> std::uint8_t {
        return modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)] ? 1 : 0;
    };

    int penalty = 0;
    std::vector<std::uint8_t> line(static_cast<std::size_t>(size));
    for (int k = 0; k < size; ++k) {
        for (int i = 0; i < size; ++i) line[i] = at(i, k);
        penalty += linePenalty(line);
        for (int i = 0; i < size; ++i) line[i] = at(k, i);
        penalty += linePenalty(line);
    }

    for (int y = 0; y + 1 < size; ++y) {
        for (int x = 0; x + 1 < size; ++x) {
            const auto c = at(x, y);
            if (at(x + 1, y) == c && at(x, y + 1) == c && at(x + 1, y + 1) == c) penalty += 3;
        }
    }

    long dark = 0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) dark += at(x, y);
    }
    const long total = static_cast<long>(size) * size;
    if (total > 0) penalty += static_cast<int>(10 * (std::labs(20 * dark - 10 * total) / total));
    return penalty;
}

}  // namespace wendro
