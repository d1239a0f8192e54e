#include "WendroQR/QRCode.hpp"

#include "WendroQR/QRCapacity.hpp"
#include "WendroQR/QRMaskPenalty.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace wendro {
namespace {

constexpr int maxVersion = 40;

// Error-correction codewords per block and number of blocks, by level (raw value
// order: low, medium, quartile, high) and version; index 0 is unused.
constexpr std::array<std::array<std::uint8_t, 41>, 4> eccCodewordsPerBlock = {{
    {0,  7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {0,  10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {0,  13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {0,  17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
}};

constexpr std::array<std::array<std::uint8_t, 41>, 4> errorCorrectionBlocks = {{
    {0, 1, 1, 1,  1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7, 8,
     8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {0,  1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {0,  1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8,  10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {0,  1,  1,  2,  4,  4,  4,  5,  6,  8,  8,  11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
}};

// The two-bit level indicators of the format information.
constexpr std::array<int, 4> formatIndicator = {0b01, 0b00, 0b11, 0b10};

// GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1 with primitive element 2.
struct GaloisField {
    std::array<std::uint8_t, 510> exp{};
    std::array<int, 256> log{};

    constexpr GaloisField() {
        int value = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = static_cast<std::uint8_t>(value);
            exp[i + 255] = static_cast<std::uint8_t>(value);
            log[value] = i;
            value <<= 1;
            if (value & 0x100) value ^= 0x11D;
        }
    }

    constexpr std::uint8_t multiply(std::uint8_t a, std::uint8_t b) const {
        if (a == 0 || b == 0) return 0;
        return exp[log[a] + log[b]];
    }
};

constexpr GaloisField field;

int rawDataModules(int version) {
    int modules = (16 * version + 128) * version + 64;
    if (version >= 2) {
        const int n = version / 7 + 2;
        modules -= (25 * n - 10) * n - 55;
        if (version >= 7) modules -= 36;
    }
    return modules;
}

int eccPerBlock(int version, ErrorCorrection level) { return eccCodewordsPerBlock[rawValue(level)][version]; }
int blockCount(int version, ErrorCorrection level) { return errorCorrectionBlocks[rawValue(level)][version]; }

int dataCodewords(int version, ErrorCorrection level) {
    return rawDataModules(version) / 8 - eccPerBlock(version, level) * blockCount(version, level);
}

int countBits(int version) { return version <= 9 ? 8 : 16; }

// Generator polynomial of degree `degree`, roots 2^0 … 2^(degree-1); coefficient
// of x^i at index i, the leading 1 included.
std::vector<std::uint8_t> generatorPolynomial(int degree) {
    std::vector<std::uint8_t> g{1};
    std::uint8_t root = 1;
    for (int i = 0; i < degree; ++i) {
        std::vector<std::uint8_t> next(g.size() + 1, 0);
        for (std::size_t k = 0; k < g.size(); ++k) {
            next[k + 1] ^= g[k];
            next[k] ^= field.multiply(g[k], root);
        }
        g = std::move(next);
        root = field.multiply(root, 2);
    }
    return g;
}

// Remainder of data(x) · x^E divided by the generator; highest coefficient first.
void reedSolomonRemainder(std::span<const std::uint8_t> data, const std::vector<std::uint8_t>& generator,
                          std::span<std::uint8_t> remainder) {
    const int degree = static_cast<int>(remainder.size());
    std::fill(remainder.begin(), remainder.end(), 0);
    for (std::uint8_t byte : data) {
        const std::uint8_t factor = byte ^ remainder[0];
        std::copy(remainder.begin() + 1, remainder.end(), remainder.begin());
        remainder[degree - 1] = 0;
        for (int j = 0; j < degree; ++j) remainder[j] ^= field.multiply(generator[degree - 1 - j], factor);
    }
}

std::vector<std::uint8_t> dataCodewordStream(std::span<const std::uint8_t> bytes, int version, int dataCount) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(dataCount), 0);
    std::size_t bit = 0;
    auto append = [&](std::uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i, ++bit) {
            if ((value >> i) & 1U) out[bit >> 3] |= static_cast<std::uint8_t>(0x80U >> (bit & 7));
        }
    };
    append(0b0100, 4);
    append(static_cast<std::uint32_t>(bytes.size()), countBits(version));
    for (std::uint8_t b : bytes) append(b, 8);
    // Terminator and the zero bits up to the byte boundary are already zero.
    const std::size_t capacityBits = static_cast<std::size_t>(dataCount) * 8;
    bit += std::min<std::size_t>(4, capacityBits - bit);
    std::size_t index = (bit + 7) / 8;
    for (bool first = true; index < out.size(); ++index, first = !first) out[index] = first ? 0xEC : 0x11;
    return out;
}

std::vector<std::uint8_t> finalCodewords(const std::vector<std::uint8_t>& data, int version, ErrorCorrection level) {
    const int blocks = blockCount(version, level);
    const int ecc = eccPerBlock(version, level);
    const int raw = rawDataModules(version) / 8;
    const int shortBlocks = blocks - raw % blocks;
    const int shortData = raw / blocks - ecc;

    const auto generator = generatorPolynomial(ecc);
    std::vector<std::span<const std::uint8_t>> dataBlocks;
    std::vector<std::uint8_t> eccBytes(static_cast<std::size_t>(blocks * ecc));
    std::size_t offset = 0;
    for (int b = 0; b < blocks; ++b) {
        const std::size_t length = static_cast<std::size_t>(shortData + (b >= shortBlocks ? 1 : 0));
        dataBlocks.emplace_back(data.data() + offset, length);
        offset += length;
        reedSolomonRemainder(dataBlocks.back(), generator,
                             std::span<std::uint8_t>(eccBytes).subspan(static_cast<std::size_t>(b * ecc), ecc));
    }

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(raw));
    for (int i = 0; i <= shortData; ++i) {
        for (const auto& block : dataBlocks) {
            if (static_cast<std::size_t>(i) < block.size()) out.push_back(block[i]);
        }
    }
    for (int i = 0; i < ecc; ++i) {
        for (int b = 0; b < blocks; ++b) out.push_back(eccBytes[static_cast<std::size_t>(b * ecc + i)]);
    }
    return out;
}

std::vector<int> alignmentCoordinates(int version) {
    if (version == 1) return {};
    const int n = version / 7 + 2;
    const int size = 4 * version + 17;
    const int step = (8 * version + 3 * n + 5) / (4 * n - 4) * 2;
    std::vector<int> coords(static_cast<std::size_t>(n));
    coords[0] = 6;
    for (int i = n - 1, position = size - 7; i >= 1; --i, position -= step) coords[static_cast<std::size_t>(i)] = position;
    return coords;
}

bool maskCondition(int mask, int i, int j) {
    switch (mask) {
    case 0: return (i + j) % 2 == 0;
    case 1: return i % 2 == 0;
    case 2: return j % 3 == 0;
    case 3: return (i + j) % 3 == 0;
    case 4: return (i / 2 + j / 3) % 2 == 0;
    case 5: return (i * j) % 2 + (i * j) % 3 == 0;
    case 6: return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
    default: return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
    }
}

// The working symbol: module colours and which modules belong to function patterns.
class Grid {
public:
    explicit Grid(int version) : version_(version), size_(4 * version + 17), modules_(cells(), 0), function_(cells(), 0) {}

    int size() const { return size_; }
    std::vector<std::uint8_t>& modules() { return modules_; }

    void drawFunctionPatterns(ErrorCorrection level) {
        for (int i = 0; i < size_; ++i) {
            setFunction(6, i, i % 2 == 0);
            setFunction(i, 6, i % 2 == 0);
        }
        drawFinder(3, 3);
        drawFinder(size_ - 4, 3);
        drawFinder(3, size_ - 4);

        const auto coords = alignmentCoordinates(version_);
        const std::size_t last = coords.size() - 1;
        for (std::size_t a = 0; a < coords.size(); ++a) {
            for (std::size_t b = 0; b < coords.size(); ++b) {
                if ((a == 0 && b == 0) || (a == 0 && b == last) || (a == last && b == 0)) continue;
                drawAlignment(coords[a], coords[b]);
            }
        }

        // Reserve the format areas now; their bits are drawn once the mask is known.
        drawFormat(modules_, level, 0);
        drawVersion();
    }

    // Zigzag placement, most significant bit first, skipping function modules.
    void placeCodewords(const std::vector<std::uint8_t>& codewords) {
        const std::size_t totalBits = codewords.size() * 8;
        std::size_t bit = 0;
        bool upward = true;
        for (int right = size_ - 1; right >= 1; right -= 2) {
            if (right == 6) right = 5;
            for (int step = 0; step < size_; ++step) {
                const int y = upward ? size_ - 1 - step : step;
                for (int x = right; x >= right - 1; --x) {
                    if (function_[index(x, y)] || bit >= totalBits) continue;
                    modules_[index(x, y)] = (codewords[bit >> 3] >> (7 - (bit & 7))) & 1;
                    ++bit;
                }
            }
            upward = !upward;
        }
    }

    void applyMask(std::vector<std::uint8_t>& target, int mask) const {
        for (int y = 0; y < size_; ++y) {
            for (int x = 0; x < size_; ++x) {
                const std::size_t at = index(x, y);
                if (!function_[at] && maskCondition(mask, y, x)) target[at] ^= 1;
            }
        }
    }

    void drawFormat(std::vector<std::uint8_t>& target, ErrorCorrection level, int mask) {
        const int data = formatIndicator[static_cast<std::size_t>(rawValue(level))] << 3 | mask;
        int remainder = data;
        for (int i = 0; i < 10; ++i) remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
        const int bits = ((data << 10) | remainder) ^ 0x5412;
        auto bitAt = [bits](int i) { return ((bits >> i) & 1) != 0; };

        for (int i = 0; i <= 5; ++i) set(target, 8, i, bitAt(i));
        set(target, 8, 7, bitAt(6));
        set(target, 8, 8, bitAt(7));
        set(target, 7, 8, bitAt(8));
        for (int i = 9; i < 15; ++i) set(target, 14 - i, 8, bitAt(i));

        for (int i = 0; i < 8; ++i) set(target, size_ - 1 - i, 8, bitAt(i));
        for (int i = 8; i < 15; ++i) set(target, 8, size_ - 15 + i, bitAt(i));
        set(target, 8, size_ - 8, true);
    }

private:
    std::size_t cells() const { return static_cast<std::size_t>(size_) * static_cast<std::size_t>(size_); }
    std::size_t index(int x, int y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(size_) + static_cast<std::size_t>(x);
    }

    void set(std::vector<std::uint8_t>& target, int x, int y, bool dark) {
        target[index(x, y)] = dark ? 1 : 0;
        function_[index(x, y)] = 1;
    }
    void setFunction(int x, int y, bool dark) { set(modules_, x, y, dark); }

    void drawFinder(int cx, int cy) {
        for (int dy = -4; dy <= 4; ++dy) {
            for (int dx = -4; dx <= 4; ++dx) {
                const int x = cx + dx;
                const int y = cy + dy;
                if (x < 0 || y < 0 || x >= size_ || y >= size_) continue;
                const int d = std::max(std::abs(dx), std::abs(dy));
                setFunction(x, y, d != 2 && d != 4);
            }
        }
    }

    void drawAlignment(int cx, int cy) {
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) setFunction(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
        }
    }

    void drawVersion() {
        if (version_ < 7) return;
        int remainder = version_;
        for (int i = 0; i < 12; ++i) remainder = (remainder << 1) ^ ((remainder >> 11) * 0x1F25);
        const int bits = version_ << 12 | remainder;
        for (int i = 0; i < 18; ++i) {
            const bool dark = ((bits >> i) & 1) != 0;
            const int a = size_ - 11 + i % 3;
            const int b = i / 3;
            setFunction(a, b, dark);
            setFunction(b, a, dark);
        }
    }

    int version_;
    int size_;
    std::vector<std::uint8_t> modules_;
    std::vector<std::uint8_t> function_;
};

}  // namespace

int qrByteCapacity(int version, ErrorCorrection level) {
    return (8 * dataCodewords(version, level) - 4 - countBits(version)) / 8;
}

QRCode QRCode::encode(std::span<const std::uint8_t> bytes, ErrorCorrection level, std::optional<int> mask) {
    if (mask && (*mask < 0 || *mask > 7)) throw std::invalid_argument("QR mask must be 0 to 7");

    const auto length = bytes.size();
    int version = 1;
    while (version <= maxVersion && length > static_cast<std::size_t>(qrByteCapacity(version, level))) ++version;
    if (version > maxVersion) {
        const auto reported = static_cast<int>(
            std::min<std::size_t>(length, static_cast<std::size_t>(std::numeric_limits<int>::max())));
        throw QRCodeError::dataTooLong(reported, qrByteCapacity(maxVersion, level));
    }

    const auto data = dataCodewordStream(bytes, version, dataCodewords(version, level));
    Grid grid(version);
    grid.drawFunctionPatterns(level);
    grid.placeCodewords(finalCodewords(data, version, level));

    int chosen = mask.value_or(0);
    if (!mask) {
        int best = 0;
        std::vector<std::uint8_t> trial;
        for (int candidate = 0; candidate < 8; ++candidate) {
            trial = grid.modules();
            grid.applyMask(trial, candidate);
            grid.drawFormat(trial, level, candidate);
            const int penalty = qrMaskPenalty(trial, grid.size());
            if (candidate == 0 || penalty < best) {
                best = penalty;
                chosen = candidate;
            }
        }
    }
    grid.applyMask(grid.modules(), chosen);
    grid.drawFormat(grid.modules(), level, chosen);

    const auto& cells = grid.modules();
    return QRCode(version, level, chosen, std::vector<bool>(cells.begin(), cells.end()));
}

QRCode QRCode::encodeText(std::string_view text, ErrorCorrection level) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), level);
}

}  // namespace wendro
