#include "WendroHostKit/Commands.hpp"

#include <optional>
#include <ostream>

#include "WendroQR/QRCode.hpp"
#include "WendroQR/QRTerminal.hpp"

namespace wendro {
namespace {

constexpr std::string_view joinHeading = "用要加入的手机上的 Wendro app 扫码（加入本电脑所在的组，组里已有的手机不受影响）：";
constexpr std::string_view pairHeading = "用手机上的 Wendro app 扫码配对：";
constexpr std::string_view cannotScan = "扫不了的话，在手机上打开这个配对链接（复制到手机的剪贴板后在 Wendro app 里粘贴）：";
constexpr std::string_view encryptionNote = "内容端到端加密，密钥只在这个二维码和链接里，不经过服务器。";
constexpr std::string_view waiting = "过期。等待扫码中…（Ctrl-C 可以先离开，之后运行 wendro pair）";

// Parses "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM" / "-HH:MM".
std::optional<std::chrono::sys_seconds> parseInternetDateTime(std::string_view text) {
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;

  std::chrono::seconds offset{0};
  if (text.size() == 20) {
    if (text[19] != 'Z') return std::nullopt;
  } else {
    if ((text[19] != '+' && text[19] != '-') || text[22] != ':') return std::nullopt;
    const auto offsetHours = number(20, 2), offsetMinutes = number(23, 2);
    if (!offsetHours || !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
    offset = std::chrono::hours(*offsetHours) + std::chrono::minutes(*offsetMinutes);
    if (text[19] == '-') offset = -offset;
  }
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) - offset;
}

// The expiry and the link come from the relay through the daemon: keep control
// characters (C0, DEL, C1) from reaching the terminal.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\uFFFD";
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += "\uFFFD";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string Commands::expiryText(std::string_view expiresAt, std::chrono::system_clock::time_point now) {
  const auto expiry = parseInternetDateTime(expiresAt);
  if (!expiry) return std::string(expiresAt);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(*expiry - now).count();
  if (minutes <= 0) return "马上";
  return std::to_string(minutes) + " 分钟后";
}

void Commands::showPairing(const PairingInfo& info, std::ostream& out, std::chrono::system_clock::time_point now) {
  out << (info.kind == "joinExisting" ? joinHeading : pairHeading) << '\n';
  out << '\n';
  try {
    out << QRTerminal::render(QRCode::encodeText(info.link, ErrorCorrection::low), 2, false) << '\n';
  } catch (const QRCodeError&) {
    // Too long for any symbol: the link below is still there to copy.
  }
  out << cannotScan << '\n';
  out << "  " << printable(info.link) << '\n';
  out << '\n';
  out << encryptionNote << '\n';
  out << printable(expiryText(info.expiresAt, now)) << waiting << '\n';
  out.flush();
}

}  // namespace wendro
