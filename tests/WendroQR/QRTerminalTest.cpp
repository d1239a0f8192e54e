#include "WendroQR/QRTerminal.hpp"

#include "WendroQR/QRCode.hpp"
#include "WendroQR/QRDecodeOracle.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

const std::string full = "\u2588";
const std::string upper = "\u2580";
const std::string lower = "\u2584";

using qrtest::renderedCells;
using qrtest::splitLines;

TEST(QRTerminalTest, VersionOneShapeWithBorderTwo) {
    const auto code = QRCode::encodeText("hi", ErrorCorrection::low);
    ASSERT_EQ(code.size(), 21);
    const auto lines = splitLines(QRTerminal::render(code, 2, false));
    ASSERT_EQ(lines.size(), 13u);
    for (const auto& line : lines) EXPECT_EQ(renderedCells(line).size(), 25u);
    std::string allFull, allUpper;
    for (int i = 0; i < 25; ++i) {
        allFull += full;
        allUpper += upper;
    }
    EXPECT_EQ(lines.front(), allFull);
    EXPECT_EQ(lines.back(), allUpper);
    EXPECT_NE(QRTerminal::render(code, 2, false).back(), '\n');
}

TEST(QRTerminalTest, DarkAsInkBorders) {
    const auto code = QRCode::encodeText("border", ErrorCorrection::medium);
    // Border 0 starts with the finder's top edge over its second row.
    const auto bare = splitLines(QRTerminal::render(code, 0, true));
    ASSERT_EQ(bare.size(), 11u);
    const std::string finderTop = full + upper + upper + upper + upper + upper + full + " ";
    EXPECT_EQ(bare.front().substr(0, finderTop.size()), finderTop);
    EXPECT_EQ(QRTerminal::render(code, -3, true), QRTerminal::render(code, 0, true));

    // With a quiet zone and dark as ink, the quiet zone is blank.
    const auto padded = splitLines(QRTerminal::render(code, 3, true));
    EXPECT_EQ(padded.front(), std::string(27, ' '));
    for (const auto& line : padded) EXPECT_EQ(line.substr(0, 3), "   ");
}

// The rendering, read back and rasterised, decodes to the input at any border
// and either inking.
TEST(QRTerminalTest, RenderingDecodesWithZbar) {
    const std::string link =
        "wendro://pair?relay=wss://relay.wendro.dev/v1&code=K7QX-29FD-MB3A&key=Yp3Vq0n8bq3Yk0kHcT6uJb1rZ9xgX4fQy7mN5pL8sV3";
    struct Case {
        std::string text;
        int border;
        bool darkAsInk;
    };
    const Case cases[] = {
        {link, 2, false}, {link, 0, true}, {"扫码配对，内容端到端加密", 1, true}, {std::string(600, 'q'), 4, false}};
    for (const auto& c : cases) {
        const auto code = QRCode::encodeText(c.text, ErrorCorrection::low);
        const int side = code.size() + 2 * c.border;
        SCOPED_TRACE("v" + std::to_string(code.version()) + " border " + std::to_string(c.border));
        const auto grid = qrtest::parseRendering(splitLines(QRTerminal::render(code, c.border, c.darkAsInk)), side,
                                                 c.darkAsInk);
        for (int y = 0; y < code.size(); ++y) {
            for (int x = 0; x < code.size(); ++x) {
                ASSERT_EQ(grid[static_cast<std::size_t>((y + c.border) * side + x + c.border)], code.module(x, y));
            }
        }
        EXPECT_EQ(qrtest::decodeModules(grid, side), c.text);
    }
}

}  // namespace
}  // namespace wendro
