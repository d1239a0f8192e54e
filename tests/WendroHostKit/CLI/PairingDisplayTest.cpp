#include "WendroProtocol/UnicodeText.hpp"
#include "WendroQR/QRCode.hpp"
#include "WendroQR/QRDecodeOracle.hpp"
#include "WendroQR/QRTerminal.hpp"
#include "WendroHostKit/CLI/Commands.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using qrtest::splitLines;
using testsupport::TempFolder;

// 2026-12-21T21:00:00Z
const std::chrono::system_clock::time_point now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 21) + 21h;

const std::string pairHeading = "用手机上的 Wendro app 扫码配对：";
const std::string joinHeading = "用要加入的手机上的 Wendro app 扫码（加入本电脑所在的组，组里已有的手机不受影响）：";
const std::string cannotScan = "扫不了的话，在手机上打开这个配对链接（复制到手机的剪贴板后在 Wendro app 里粘贴）：";
const std::string encryptionNote = "内容端到端加密，密钥只在这个二维码和链接里，不经过服务器。";
const std::string waiting = "过期。等待扫码中…（Ctrl-C 可以先离开，之后运行 wendro pair）";

const std::string link =
    "wendro://pair?relay=wss://relay.wendro.dev/v1&code=K7QX-29FD-MB3A"
    "&agent=8f14e45f-ceea-467f-a0e6-1c9a3b7d2e51&pk=2Wq0n8bq3Yk0kHcT6uJb1rZ9xgX4fQy7mN5pL8sV3aE";

// What the pairing screen prints for a terminal `columns` wide; without `endLine` as `pair` shows
// it while it waits.
std::string printed(const PairingInfo& info, std::size_t columns = 80, bool endLine = true) {
    std::ostringstream out;
    Commands::showPairing(info, out, now, columns, endLine);
    return out.str();
}

std::vector<std::string> screen(const PairingInfo& info, std::size_t columns = 80) {
    auto text = printed(info, columns);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    text.pop_back();
    return splitLines(text);
}

// A small terminal for the test: it takes UTF-8 text with line ends and the SGR colour codes,
// wraps at its width, and paints cells in grey levels of a theme. Each cell is 6 × 12 pixels, so
// a half block is a square module of 6 pixels; any other character is painted as a blob of its
// foreground colour, as text would look to a camera.
struct Theme {
    int foreground, background;
    int black, white;  // SGR 30 and 47
};
constexpr Theme lightTheme{20, 250, 0, 229};
constexpr Theme darkTheme{210, 30, 46, 211};

struct Terminal {
    static constexpr int cellWidth = 6, cellHeight = 12;
    std::size_t columns;
    Theme theme;
    std::vector<std::vector<std::uint8_t>> rows{};  // pixel rows
    std::size_t column = 0;
    int foreground = -1, background = -1;  // -1: the theme's default

    static std::size_t width(char32_t c) {
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                          (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                          (c >= 0xFFE0 && c <= 0xFFE6);
        return wide ? 2 : 1;
    }
    std::size_t lines() const { return rows.size() / cellHeight; }
    void newLine() {
        rows.resize(rows.size() + cellHeight,
                    std::vector<std::uint8_t>(columns * cellWidth, static_cast<std::uint8_t>(theme.background)));
        column = 0;
    }
    int grey(int colour, int fallback) const { return colour == 0 ? theme.black : colour == 7 ? theme.white : fallback; }
    void paint(std::size_t cell, bool top, bool bottom, bool blob) {
        const int fg = grey(foreground, theme.foreground), bg = grey(background, theme.background);
        const std::size_t base = rows.size() - cellHeight;
        for (int y = 0; y < cellHeight; ++y) {
            for (int x = 0; x < cellWidth; ++x) {
                bool ink = y < cellHeight / 2 ? top : bottom;
                if (blob) ink = x >= 1 && x <= 4 && y >= 3 && y <= 9;
                rows[base + y][cell * cellWidth + x] = static_cast<std::uint8_t>(ink ? fg : bg);
            }
        }
    }
    void put(char32_t c) {
        const std::size_t w = width(c);
        if (rows.empty() || column + w > columns) newLine();
        for (std::size_t i = 0; i < w; ++i) {
            paint(column + i, c == U'\u2588' || c == U'\u2580', c == U'\u2588' || c == U'\u2584',
                  c != U' ' && c != U'\u2588' && c != U'\u2580' && c != U'\u2584');
        }
        column += w;
    }
    void feed(const std::string& text) {
        if (rows.empty()) newLine();
        for (std::size_t i = 0; i < text.size();) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte == 0x1b) {
                const auto end = text.find('m', i);
                ASSERT_NE(end, std::string::npos);
                std::istringstream codes(text.substr(i + 2, end - i - 2));
                for (std::string code; std::getline(codes, code, ';');) {
                    const int n = std::stoi(code);
                    if (n == 0) foreground = background = -1;
                    else if (n >= 30 && n <= 37) foreground = n - 30;
                    else if (n >= 40 && n <= 47) background = n - 40;
                    else ADD_FAILURE() << "unexpected SGR code " << n;
                }
                i = end + 1;
                continue;
            }
            if (byte == '\n') {
                newLine();
                ++i;
                continue;
            }
            const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
            char32_t c = length == 1 ? byte : byte & (0xFF >> (length + 1));
            for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            put(c);
            i += static_cast<std::size_t>(length);
        }
    }

    std::optional<std::string> decode() const {
        TempFolder dir;
        const auto file = dir.path() / "screen.pgm";
        std::ofstream out(file);
        out << "P2\n" << columns * cellWidth << ' ' << rows.size() << "\n255\n";
        for (const auto& row : rows) {
            for (auto value : row) out << static_cast<int>(value) << ' ';
            out << '\n';
        }
        out.close();
        return qrtest::zbarDecode(file);
    }
};

// The link of a local try-out (the fake relay, its agent id) and one for the public relay with a
// longer agent id: both the usual length, 115 and 133 bytes.
const std::string localLink =
    "wendro://pair?relay=http://127.0.0.1:41815&code=123456&agent=agent-1&pk=lAeFdRjUSj1KFdn2MK1yTkmsoYubggpH3tzRB7uMoS8";
const std::string publicLink =
    "wendro://pair?relay=https://relay.wendro.app&code=482913&agent=a7Kq2mZ9xW4pR8tV1yB3&pk=lAeFdRjUSj1KFdn2MK1yTkmsoYubggpH3tzRB7uMoS8";

TEST(PairingDisplayTest, ExpiryText) {
    const std::pair<std::string, std::string> cases[] = {
        {"2026-12-21T21:00:59Z", "马上"},
        {"2026-12-21T21:01:59Z", "1 分钟后"},
        {"2026-12-21T21:05:01Z", "5 分钟后"},
        {"2026-12-21T20:50:00Z", "马上"},
        {"2026-12-21T21:00:00Z", "马上"},
        {"2026-12-22T05:10:30+08:00", "10 分钟后"},
        {"2026-12-21T16:00:00-05:30", "30 分钟后"},
        {"2026-12-22T21:00:00Z", "1440 分钟后"},
        // Not an internet date-time without fractions: shown as it came.
        {"2026-12-21T21:10:00.000Z", "2026-12-21T21:10:00.000Z"},
        {"2026-12-21 21:10:00Z", "2026-12-21 21:10:00Z"},
        {"2026-12-21T21:10:00", "2026-12-21T21:10:00"},
        {"2026-02-30T21:10:00Z", "2026-02-30T21:10:00Z"},
        {"2026-12-21T24:10:00Z", "2026-12-21T24:10:00Z"},
        {"in five minutes", "in five minutes"},
        {"", ""},
    };
    for (const auto& [expiresAt, expected] : cases) EXPECT_EQ(Commands::expiryText(expiresAt, now), expected) << expiresAt;
}

// The code in its own colours scans on a light and on a dark theme alike, and with the usual link
// the whole screen fits a 80×24 terminal while `pair` waits: the cursor stays at the end of the
// link, on the 24th row.
TEST(PairingDisplayTest, ScansOnLightAndDarkThemesAndFitsEightyByTwentyFour) {
    for (const auto& usual : {localLink, publicLink}) {
        for (const auto& kind : {"newPair", "joinExisting"}) {
            const PairingInfo info{kind, "482913", "2026-12-21T21:05:30Z", usual};
            for (const Theme& theme : {lightTheme, darkTheme}) {
                Terminal terminal{80, theme};
                terminal.feed(printed(info, 80, false));
                EXPECT_LE(terminal.lines(), 24u) << usual;
                EXPECT_EQ(terminal.decode(), usual) << kind << (&theme == &lightTheme ? " light" : " dark");
            }
        }
    }
    // Line by line: the code, the texts beside it, and the link after it on a line of its own.
    const auto lines = splitLines(printed({"newPair", "482913", "2026-12-21T21:05:30Z", localLink}, 80, false));
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines.back(), "  " + localLink);
    EXPECT_NE(lines[0].find("\x1b[0m  " + pairHeading), std::string::npos) << lines[0];
    std::string beside;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const auto reset = lines[i].find("\x1b[0m");
        ASSERT_TRUE(lines[i].starts_with("\x1b[30;47m") && reset != std::string::npos) << lines[i];
        const std::string text = lines[i].substr(8, reset - 8) + lines[i].substr(reset + 4);
        EXPECT_LE(UnicodeText::terminalColumns(text), 80u) << "a line of the code never wraps: " << lines[i];
        beside += lines[i].substr(reset + 4);
    }
    for (const auto& piece : {"内容端到端加密", "5 分钟后过期", "Ctrl-C", "扫不了的话"})
        EXPECT_NE(beside.find(piece), std::string::npos) << piece;
}

TEST(PairingDisplayTest, ANarrowTerminalGetsTheTextsAboveAndBelowTheCode) {
    const auto lines = screen({"newPair", "482913", "2026-12-21T21:05:30Z", localLink}, 60);
    ASSERT_GT(lines.size(), 8u);
    EXPECT_EQ(lines[0], pairHeading);
    EXPECT_EQ(lines[1], "");
    const auto tail = std::vector<std::string>(lines.end() - 5, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{cannotScan, "  " + localLink, "", encryptionNote, "5 分钟后" + waiting}));
    Terminal terminal{60, darkTheme};
    terminal.feed(printed({"newPair", "482913", "2026-12-21T21:05:30Z", localLink}, 60));
    EXPECT_EQ(terminal.decode(), localLink);
}

TEST(PairingDisplayTest, HeadingByKind) {
    auto first = [](const std::string& kind) { return screen({kind, "c", "2026-12-21T21:05:30Z", link}, 60).front(); };
    EXPECT_EQ(first("joinExisting"), joinHeading);
    EXPECT_EQ(first("newPair"), pairHeading);
    EXPECT_EQ(first("somethingElse"), pairHeading);
}

TEST(PairingDisplayTest, TooLongLinkPrintsEverythingButTheCode) {
    const std::string longLink = "wendro://pair?code=" + std::string(3000, 'A');
    EXPECT_EQ(screen({"newPair", "c", "later", longLink}),
              (std::vector<std::string>{pairHeading, "", cannotScan, "  " + longLink, "", encryptionNote, "later" + waiting}));
}

TEST(PairingDisplayTest, ControlCharactersFromTheRelayNeverReachTheTerminal) {
    const std::string text = printed({"newPair", "c", "\x1b]0;owned\x07soon\xc2\x9b", "wendro://pair?code=\x1b[2J"}, 200);
    const auto lines = splitLines(text.substr(0, text.size() - 1));
    EXPECT_EQ(lines.back(), "  wendro://pair?code=\uFFFD[2J");
    EXPECT_NE(text.find("\uFFFD]0;owned\uFFFDsoon\uFFFD" + waiting), std::string::npos);
    std::size_t escapes = 0;
    for (std::size_t at = 0; (at = text.find('\x1b', at)) != std::string::npos; ++at) {
        EXPECT_TRUE(text.compare(at, 8, "\x1b[30;47m") == 0 || text.compare(at, 4, "\x1b[0m") == 0) << at;
        ++escapes;
    }
    EXPECT_EQ(escapes, 2 * (lines.size() - 1)) << "only the code's own colours";
}

// Into a pipe or a file: no colours, the screen of the Part's order, the code in its text form.
TEST(PairingDisplayTest, NotATerminalGetsTheCodesTextFormWithoutColours) {
    const PairingInfo info{"newPair", "482913", "2026-12-21T21:05:30Z", localLink};
    std::ostringstream out;
    Commands::showPairing(info, out, now, 80, true, false);
    const std::string text = out.str();
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    const QRCode symbol = QRCode::encodeText(localLink, ErrorCorrection::low);
    EXPECT_EQ(text, pairHeading + "\n\n" + QRTerminal::render(symbol, 2, false) + "\n" + cannotScan + "\n  " + localLink +
                        "\n\n" + encryptionNote + "\n5 分钟后" + waiting + "\n");
    Terminal terminal{80, darkTheme};
    terminal.feed(text);
    EXPECT_EQ(terminal.decode(), localLink);
}

}  // namespace
}  // namespace wendro
