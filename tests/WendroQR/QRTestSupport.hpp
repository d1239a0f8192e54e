#pragma once

// Oracles for the QR tests: zbarimg decodes what we draw, libqrencode draws the
// same symbol independently when version, level and mask are fixed.

#include <qrencode.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "WendroQR/ErrorCorrection.hpp"

// Exported by libqrencode but not in its header: the only way to force a mask.
extern "C" QRcode* QRcode_encodeMask(QRinput* input, int mask);

namespace wendro::qrtest {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wendro-qr-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
      const bool dark = x >= 0 && y >= 0 && x < size && y < size &&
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
  TempDir dir;
  const auto file = dir.path() / "symbol.pbm";
  writePbm(file, modules, size);
  return zbarDecode(file);
}

struct ReferenceSymbol {
  int version = 0;
  int size = 0;
  std::vector<bool> modules;
};

// libqrencode's symbol for one 8-bit segment at this version, level and mask (-1: its own choice).
inline ReferenceSymbol referenceSymbol(std::string_view bytes, int version, ErrorCorrection level, int mask) {
  static constexpr QRecLevel levels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
  QRinput* input = QRinput_new2(version, levels[rawValue(level)]);
  if (!input) throw std::runtime_error("QRinput_new2 failed");
  if (QRinput_append(input, QR_MODE_8, static_cast<int>(bytes.size()),
                     reinterpret_cast<const unsigned char*>(bytes.data())) != 0) {
    QRinput_free(input);
    throw std::runtime_error("QRinput_append failed");
  }
  QRcode* code = QRcode_encodeMask(input, mask);
  QRinput_free(input);
  if (!code) throw std::runtime_error("QRcode_encodeMask failed");
  ReferenceSymbol symbol{code->version, code->width, {}};
  symbol.modules.reserve(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
  for (int i = 0; i < code->width * code->width; ++i) symbol.modules.push_back((code->data[i] & 1) != 0);
  QRcode_free(code);
  return symbol;
}

// A payload of exactly `length` bytes, different at every position and version.
inline std::string payload(std::size_t length, unsigned seed) {
  std::string out(length, '\0');
  std::uint32_t state = 2463534242U ^ seed;
  for (auto& c : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state & 0xFF);
  }
  return out;
}

inline std::string levelName(ErrorCorrection level) {
  static constexpr const char* names[] = {"low", "medium", "quartile", "high"};
  return names[rawValue(level)];
}

}  // namespace wendro::qrtest
