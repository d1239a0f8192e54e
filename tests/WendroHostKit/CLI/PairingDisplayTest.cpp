#include <gtest/gtest.h>

#include <sstream>

#include "WendroHostKit/CLI/Commands.hpp"
#include "WendroQR/QRDecodeOracle.hpp"

namespace wendro {
namespace {

using namespace std::chrono_literals;
using qrtest::splitLines;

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

std::vector<std::string> screen(const PairingInfo& info) {
  std::ostringstream out;
  Commands::showPairing(info, out, now);
  auto text = out.str();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  text.pop_back();
  return splitLines(text);
}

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

// The whole screen, with the QR code read back from the terminal and decoded.
TEST(PairingDisplayTest, NewPairScreenDecodes) {
  const auto lines = screen({"newPair", "K7QX-29FD-MB3A", "2026-12-21T21:05:30Z", link});
  ASSERT_GT(lines.size(), 8u);
  EXPECT_EQ(lines[0], pairHeading);
  EXPECT_EQ(lines[1], "");
  const auto tail = std::vector<std::string>(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{cannotScan, "  " + link, "", encryptionNote, "5 分钟后" + waiting}));

  const std::vector<std::string> code(lines.begin() + 2, lines.end() - 5);
  const int side = static_cast<int>(qrtest::renderedCells(code.front()).size());
  EXPECT_EQ((side - 4 - 17) % 4, 0);  // a symbol plus two modules of quiet zone each side
  const auto grid = qrtest::parseRendering(code, side, false);
  EXPECT_EQ(qrtest::decodeModules(grid, side), link);
}

TEST(PairingDisplayTest, HeadingByKind) {
  EXPECT_EQ(screen({"joinExisting", "c", "2026-12-21T21:05:30Z", link}).front(), joinHeading);
  EXPECT_EQ(screen({"newPair", "c", "2026-12-21T21:05:30Z", link}).front(), pairHeading);
  EXPECT_EQ(screen({"somethingElse", "c", "2026-12-21T21:05:30Z", link}).front(), pairHeading);
}

TEST(PairingDisplayTest, TooLongLinkPrintsEverythingButTheCode) {
  const std::string longLink = "wendro://pair?code=" + std::string(3000, 'A');
  EXPECT_EQ(screen({"newPair", "c", "later", longLink}),
            (std::vector<std::string>{pairHeading, "", cannotScan, "  " + longLink, "", encryptionNote, "later" + waiting}));
}

TEST(PairingDisplayTest, ControlCharactersFromTheRelayNeverReachTheTerminal) {
  const auto lines = screen({"newPair", "c", "\x1b]0;owned\x07soon\xc2\x9b", "wendro://pair?code=\x1b[2J"});
  EXPECT_EQ(lines.back(), "\uFFFD]0;owned\uFFFDsoon\uFFFD" + waiting);
  EXPECT_EQ(lines[lines.size() - 5 + 1], "  wendro://pair?code=\uFFFD[2J");
}

}  // namespace
}  // namespace wendro
