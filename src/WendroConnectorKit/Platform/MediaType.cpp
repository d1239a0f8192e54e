#include "WendroConnectorKit/Platform/MediaType.hpp"

#include "WendroProtocol/UnicodeText.hpp"

#include <array>
#include <unordered_map>
#include <utility>

namespace wendro {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 67> table = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"svg", "image/svg+xml"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"m4v", "video/x-m4v"},
    {"webm", "video/webm"},
    {"avi", "video/avi"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/vnd.wave"},
    {"m4a", "audio/x-m4a"},
    {"aac", "audio/aac"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"json", "application/json"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"cjs", "text/javascript"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"xml", "application/xml"},
    {"rtf", "text/rtf"},
    {"yaml", "application/x-yaml"},
    {"yml", "application/x-yaml"},
    {"epub", "application/epub+zip"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"gz", "application/x-gzip"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/x-rar"},
    {"py", "text/x-python-script"},
    {"rb", "text/x-ruby-script"},
    {"swift", "text/x-swift"},
    {"ts", "text/x-typescript"},
    {"sh", "text/x-shellscript"},
    {"log", "text/x-log"},
}};

const std::unordered_map<std::string_view, std::string_view>& index() {
    static const std::unordered_map<std::string_view, std::string_view> map(table.begin(), table.end());
    return map;
}

}  // namespace

std::optional<std::string> MediaType::lookup(std::string_view extension) {
    const auto& map = index();
    auto it = map.find(UnicodeText::asciiLowercased(extension));
    if (it == map.end()) return std::nullopt;
    return std::string(it->second);
}

std::string MediaType::contentType(std::string_view extension) { return lookup(extension).value_or(std::string(fallback)); }

bool MediaType::sameType(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return false;
    if (UnicodeText::asciiLowercased(a) == UnicodeText::asciiLowercased(b)) return true;
    auto ta = lookup(a);
    auto tb = lookup(b);
    return ta && tb && *ta == *tb;
}

}  // namespace wendro
