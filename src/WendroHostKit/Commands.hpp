#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>

#include "WendroHostKit/PairingInfo.hpp"

namespace wendro {

// The host commands. Each group of commands lives in its own source file.
struct Commands {
  // The pairing screen: heading, the link as a QR code, the link as text, the
  // encryption note and when the offer expires. Never fails.
  static void showPairing(const PairingInfo& info, std::ostream& out,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // "马上", "<n> 分钟后", or the text unchanged when it is not an internet date-time.
  static std::string expiryText(std::string_view expiresAt,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
};

}  // namespace wendro
