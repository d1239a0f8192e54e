#include "WendroQR/QRCode.hpp"

#include "WendroQR/QRCapacity.hpp"
#include "WendroQR/QRDecodeOracle.hpp"
#include "WendroQR/QRMaskPenalty.hpp"
#include "WendroQR/QRReference.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace wendro {
namespace {

using qrtest::levelName;
using qrtest::payload;

std::span<const std::uint8_t> asBytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> asCells(const std::vector<bool>& modules) { return {modules.begin(), modules.end()}; }

TEST(ErrorCorrectionTest, RawValuesAndCases) {
    EXPECT_EQ(errorCorrectionAllCases.size(), 4u);
    for (int raw = 0; raw < 4; ++raw) {
        ASSERT_TRUE(errorCorrectionFromRaw(raw).has_value());
        EXPECT_EQ(rawValue(*errorCorrectionFromRaw(raw)), raw);
        EXPECT_EQ(errorCorrectionAllCases[static_cast<std::size_t>(raw)], *errorCorrectionFromRaw(raw));
    }
    EXPECT_FALSE(errorCorrectionFromRaw(-1).has_value());
    EXPECT_FALSE(errorCorrectionFromRaw(4).has_value());
    std::unordered_set<ErrorCorrection> set(errorCorrectionAllCases.begin(), errorCorrectionAllCases.end());
    EXPECT_EQ(set.size(), 4u);
}

TEST(QRCodeTest, CapacitiesOfTheStandard) {
    EXPECT_EQ(qrByteCapacity(1, ErrorCorrection::low), 17);
    EXPECT_EQ(qrByteCapacity(10, ErrorCorrection::low), 271);
    EXPECT_EQ(qrByteCapacity(40, ErrorCorrection::low), 2953);
    EXPECT_EQ(qrByteCapacity(40, ErrorCorrection::medium), 2331);
    EXPECT_EQ(qrByteCapacity(40, ErrorCorrection::quartile), 1663);
    EXPECT_EQ(qrByteCapacity(40, ErrorCorrection::high), 1273);
    EXPECT_EQ(qrByteCapacity(1, ErrorCorrection::high), 7);
}

// The smallest version that fits, for every version and level: libqrencode picks
// the same one for the longest input that still fits and moves up one byte later.
TEST(QRCodeTest, VersionChoiceMatchesReferenceEverywhere) {
    for (auto level : errorCorrectionAllCases) {
        for (int v = 1; v <= 40; ++v) {
            SCOPED_TRACE(levelName(level) + " v" + std::to_string(v));
            const auto capacity = static_cast<std::size_t>(qrByteCapacity(v, level));
            const auto full = payload(capacity, static_cast<unsigned>(v));
            EXPECT_EQ(qrtest::referenceSymbol(full, 0, level, 0).version, v);
            if (v < 40) {
                EXPECT_EQ(qrtest::referenceSymbol(full + "x", 0, level, 0).version, v + 1);
            }
        }
    }
}

TEST(QRCodeTest, VersionBoundariesAndTooLong) {
    struct Case {
        std::size_t length;
        ErrorCorrection level;
        int version;
    };
    const Case cases[] = {
        {0, ErrorCorrection::low, 1},        {17, ErrorCorrection::low, 1},         {18, ErrorCorrection::low, 2},
        {271, ErrorCorrection::low, 10},     {272, ErrorCorrection::low, 11},       {2953, ErrorCorrection::low, 40},
        {7, ErrorCorrection::high, 1},       {8, ErrorCorrection::high, 2},         {1273, ErrorCorrection::high, 40},
        {2331, ErrorCorrection::medium, 40}, {1663, ErrorCorrection::quartile, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes at " + levelName(c.level));
        const auto code = QRCode::encode(asBytes(payload(c.length, 7)), c.level);
        EXPECT_EQ(code.version(), c.version);
        EXPECT_EQ(code.size(), 4 * c.version + 17);
        EXPECT_EQ(code.errorCorrection(), c.level);
        EXPECT_EQ(code.modules().size(), static_cast<std::size_t>(code.size() * code.size()));
    }

    const std::pair<ErrorCorrection, int> limits[] = {{ErrorCorrection::low, 2953},
                                                      {ErrorCorrection::medium, 2331},
                                                      {ErrorCorrection::quartile, 1663},
                                                      {ErrorCorrection::high, 1273}};
    for (auto [level, max] : limits) {
        try {
            QRCode::encode(asBytes(payload(static_cast<std::size_t>(max) + 1, 1)), level);
            ADD_FAILURE() << "no error at " << levelName(level);
        } catch (const QRCodeError& error) {
            EXPECT_EQ(error, QRCodeError::dataTooLong(max + 1, max));
            EXPECT_EQ(error.kind(), QRCodeError::Kind::dataTooLong);
        }
    }
    EXPECT_THROW(QRCode::encodeText(std::string(10000, 'a'), ErrorCorrection::low), QRCodeError);
}

TEST(QRCodeTest, TextIsCountedInUtf8BytesAndLevelIsNeverRaised) {
    // Six characters, eighteen bytes: one too many for version 1 at low.
    const auto chinese = QRCode::encodeText("配对手机扫码", ErrorCorrection::low);
    EXPECT_EQ(chinese.version(), 2);
    const auto five = QRCode::encodeText("hello", ErrorCorrection::low);
    EXPECT_EQ(five.version(), 1);
    EXPECT_EQ(five.errorCorrection(), ErrorCorrection::low);

    const auto empty = QRCode::encodeText("", ErrorCorrection::medium);
    EXPECT_EQ(empty.version(), 1);
    EXPECT_EQ(empty.size(), 21);
    EXPECT_EQ(qrtest::decodeModules(empty.modules(), empty.size()), "");
}

TEST(QRCodeTest, ModuleOutsideTheSymbolIsLight) {
    const auto code = QRCode::encodeText("wendro", ErrorCorrection::low);
    EXPECT_TRUE(code.module(0, 0));                // finder corner
    EXPECT_TRUE(code.module(8, code.size() - 8));  // the dark module
    for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {code.size(), 0}, {0, code.size()}, {-100, 5000}}) {
        EXPECT_FALSE(code.module(x, y)) << x << "," << y;
    }
}

TEST(QRCodeTest, DeterministicForTheSameInput) {
    const auto text = payload(500, 3);
    const auto a = QRCode::encode(asBytes(text), ErrorCorrection::quartile);
    const auto b = QRCode::encode(asBytes(text), ErrorCorrection::quartile);
    EXPECT_EQ(a, b);
}

// Module by module against libqrencode for a sample of versions, every level and
// every mask. Lengths are the largest and the smallest that need that version.
TEST(QRCodeTest, SymbolsMatchReferenceForEveryLevelAndMask) {
    for (int v : {1, 2, 6, 7, 10, 27, 40}) {
        for (auto level : errorCorrectionAllCases) {
            const auto longest = static_cast<std::size_t>(qrByteCapacity(v, level));
            // libqrencode refuses an empty segment, so version 1 starts at one byte.
            const auto shortest = v == 1 ? 1 : static_cast<std::size_t>(qrByteCapacity(v - 1, level)) + 1;
            for (std::size_t length : {longest, shortest}) {
                const auto data = payload(length, static_cast<unsigned>(v * 8 + rawValue(level)));
                for (int mask = 0; mask < 8; ++mask) {
                    SCOPED_TRACE("v" + std::to_string(v) + " " + levelName(level) + " mask " + std::to_string(mask) + " " +
                                 std::to_string(length) + " bytes");
                    const auto ours = QRCode::encode(asBytes(data), level, mask);
                    const auto reference = qrtest::referenceSymbol(data, v, level, mask);
                    ASSERT_EQ(ours.version(), v);
                    ASSERT_EQ(reference.version, v);
                    EXPECT_EQ(ours.mask(), mask);
                    EXPECT_TRUE(ours.modules() == reference.modules);
                }
            }
        }
    }
}

// Every version and level once, so every block-table entry meets the reference.
TEST(QRCodeTest, EveryVersionAndLevelMatchesReference) {
    for (int v = 1; v <= 40; ++v) {
        for (auto level : errorCorrectionAllCases) {
            const int mask = (v + rawValue(level)) % 8;
            const auto data = payload(static_cast<std::size_t>(qrByteCapacity(v, level)), static_cast<unsigned>(v));
            SCOPED_TRACE("v" + std::to_string(v) + " " + levelName(level));
            EXPECT_TRUE(QRCode::encode(asBytes(data), level, mask).modules() ==
                        qrtest::referenceSymbol(data, v, level, mask).modules);
        }
    }
}

TEST(QRCodeTest, VersionInformationBlocks) {
    // Values from the standard's table of version information bit streams.
    for (auto [v, bits] : {std::pair{7, 0x07C94}, {8, 0x085BC}, {40, 0x28C69}}) {
        const auto length = static_cast<std::size_t>(qrByteCapacity(v, ErrorCorrection::low));
        const auto code = QRCode::encode(asBytes(payload(length, 1)), ErrorCorrection::low, 0);
        ASSERT_EQ(code.version(), v);
        for (int i = 0; i < 18; ++i) {
            const bool dark = ((bits >> i) & 1) != 0;
            EXPECT_EQ(code.module(code.size() - 11 + i % 3, i / 3), dark) << "v" << v << " bit " << i;
            EXPECT_EQ(code.module(i / 3, code.size() - 11 + i % 3), dark) << "v" << v << " bit " << i;
        }
    }
}

// What zbarimg reads back, over versions, levels, content kinds and lengths.
TEST(QRCodeTest, DecodesWithZbar) {
    const std::string link =
        "wendro://pair?relay=wss://relay.wendro.dev/v1&code=K7QX-29FD-MB3A"
        "&agent=8f14e45f-ceea-467f-a0e6-1c9a3b7d2e51&pk=2Wq0n8bq3Yk0kHcT6uJb1rZ9xgX4fQy7mN5pL8sV3aE";
    const std::pair<std::string, ErrorCorrection> cases[] = {
        {link, ErrorCorrection::low},
        {link, ErrorCorrection::high},
        {"0123456789012345678901234567890123456789", ErrorCorrection::medium},
        {"HELLO WORLD $%*+-./:", ErrorCorrection::quartile},
        {"用手机上的 Wendro app 扫码配对：内容端到端加密，密钥只在这个二维码和链接里。", ErrorCorrection::medium},
        {std::string(271, 'z'), ErrorCorrection::low},
        {std::string(272, 'y'), ErrorCorrection::low},
        {std::string(2953, 'w'), ErrorCorrection::low},
        {std::string(1273, 'h'), ErrorCorrection::high},
    };
    for (const auto& [text, level] : cases) {
        const auto code = QRCode::encodeText(text, level);
        SCOPED_TRACE("v" + std::to_string(code.version()) + " " + levelName(level) + " mask " + std::to_string(code.mask()));
        EXPECT_EQ(qrtest::decodeModules(code.modules(), code.size()), text);
    }
}

TEST(QRMaskPenaltyTest, HandComputedGrids) {
    // All light, 21 × 21: runs 42 × 19, blocks 400 × 3, balance 10 × 10.
    std::vector<std::uint8_t> light(21 * 21, 0);
    EXPECT_EQ(qrMaskPenalty(light, 21), 798 + 1200 + 0 + 100);

    // A finder-like pattern at the start of row 0: light before it (outside the
    // symbol) and after it gives 80; the other terms worked out by hand.
    auto finder = light;
    for (int x : {0, 2, 3, 4, 6}) finder[static_cast<std::size_t>(x)] = 1;
    EXPECT_EQ(qrMaskPenalty(finder, 21), 786 + 1179 + 80 + 90);
    // A dark module at p + 10 spoils the light side after it (40 fewer); one at
    // p + 11 lies outside that side. Runs and blocks lose a little either way.
    auto spoiled = finder;
    spoiled[10] = 1;
    EXPECT_EQ(qrMaskPenalty(spoiled, 21), 2135 - 40 - 4 - 1 - 6);
    auto beyond = finder;
    beyond[11] = 1;
    EXPECT_EQ(qrMaskPenalty(beyond, 21), 2135 - 5 - 1 - 6);

    // A checkerboard has no runs, blocks or patterns; darkening or lightening it
    // only moves the balance term, and exactly 45 % dark already costs 10.
    std::vector<std::uint8_t> board(20 * 20);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 20; ++x) board[static_cast<std::size_t>(y * 20 + x)] = (x + y) % 2 == 0;
    }
    EXPECT_EQ(qrMaskPenalty(board, 20), 0);
    auto lighten = [&](int count) {
        auto grid = board;
        for (int k = 0; k < count; ++k) {
            const int y = 2 * (k / 2);
            const int x = ((k % 2) * 10 + y) % 20;  // two dark modules per even row, no two in reach
            grid[static_cast<std::size_t>(y * 20 + x)] = 0;
        }
        return grid;
    };
    EXPECT_EQ(qrMaskPenalty(lighten(19), 20), 0);   // 181 of 400 dark
    EXPECT_EQ(qrMaskPenalty(lighten(20), 20), 10);  // 180 of 400: exactly 45 %
}

// The encoder's own mask is the lowest-penalty one (ties to the lower number)
// among libqrencode's eight independently drawn symbols.
TEST(QRCodeTest, ChosenMaskHasTheLowestPenalty) {
    int payloads = 0;
    for (int v : {1, 3, 7, 12}) {
        for (auto level : errorCorrectionAllCases) {
            for (unsigned seed = 0; seed < 3; ++seed, ++payloads) {
                const auto data = payload(static_cast<std::size_t>(qrByteCapacity(v, level)) - seed,
                                          seed * 31 + static_cast<unsigned>(v));
                int best = -1;
                int bestPenalty = 0;
                std::vector<bool> bestModules;
                for (int mask = 0; mask < 8; ++mask) {
                    const auto reference = qrtest::referenceSymbol(data, v, level, mask);
                    const int penalty = qrMaskPenalty(asCells(reference.modules), reference.size);
                    if (best < 0 || penalty < bestPenalty) {
                        best = mask;
                        bestPenalty = penalty;
                        bestModules = reference.modules;
                    }
                }
                const auto ours = QRCode::encode(asBytes(data), level);
                SCOPED_TRACE("v" + std::to_string(v) + " " + levelName(level) + " seed " + std::to_string(seed));
                EXPECT_EQ(ours.mask(), best);
                EXPECT_TRUE(ours.modules() == bestModules);
            }
        }
    }
    EXPECT_EQ(payloads, 48);
}

}  // namespace
}  // namespace wendro
