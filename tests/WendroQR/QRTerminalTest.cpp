#include "WendroQR/QRTerminal.hpp"

#include <gtest/gtest.h>

#include "QRTestSupport.hpp"

namespace wendro {
namespace {

const std::string full = "\u2588";
const std::string upper = "\u2580";
const std::string lower = "\u2584";

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

// One cell per character: 0 upper half, 1 lower half inked, as bits.
std::vector<int> cells(const std::string& line) {
  std::vector<int> out;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == ' ') {
      out.push_back(0);
      ++i;
      continue;
    }
    const std::string glyph = line.substr(i, 3);
    if (glyph == full) out.push_back(3);
    else if (glyph == upper) out.push_back(1);
    else if (glyph == lower) out.push_back(2);
    else throw std::runtime_error("unexpected character in rendering");
    i += 3;
  }
  return out;
}

// Reads a rendering back into a module grid of (size + 2 × border) per side,
// dark where the code is dark whatever the inking.
std::vector<bool> parseRendering(const std::string& text, int side, bool darkAsInk) {
  std::vector<bool> grid(static_cast<std::size_t>(side * side));
  const auto lines = splitLines(text);
  for (std::size_t row = 0; row < lines.size(); ++row) {
    const auto line = cells(lines[row]);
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

TEST(QRTerminalTest, VersionOneShapeWithBorderTwo) {
  const auto code = QRCode::encodeText("hi", ErrorCorrection::low);
  ASSERT_EQ(code.size(), 21);
  const auto lines = splitLines(QRTerminal::render(code, 2, false));
  ASSERT_EQ(lines.size(), 13u);
  for (const auto& line : lines) EXPECT_EQ(cells(line).size(), 25u);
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
  const Case cases[] = {{link, 2, false}, {link, 0, true}, {"扫码配对，内容端到端加密", 1, true}, {std::string(600, 'q'), 4, false}};
  for (const auto& c : cases) {
    const auto code = QRCode::encodeText(c.text, ErrorCorrection::low);
    const int side = code.size() + 2 * c.border;
    SCOPED_TRACE("v" + std::to_string(code.version()) + " border " + std::to_string(c.border));
    const auto grid = parseRendering(QRTerminal::render(code, c.border, c.darkAsInk), side, c.darkAsInk);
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
