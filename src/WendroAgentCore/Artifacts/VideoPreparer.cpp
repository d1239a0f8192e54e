#include "WendroAgentCore/Artifacts/VideoPreparer.hpp"

#include "WendroConnectorKit/Platform/GuardedFile.hpp"
#include "WendroAgentCore/Artifacts/ArtifactServiceError.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <unistd.h>

namespace wendro {

namespace {

ArtifactServiceError unreadable(const std::filesystem::path& url, std::optional<int> error) {
    std::string text = "读不出这个视频：" + url.filename().string();
    std::string english = "Cannot read this video: " + url.filename().string();
    if (error) {
        text += "（" + std::string(std::strerror(*error)) + "）";
        english += " (" + std::string(std::strerror(*error)) + ")";
    }
    return ArtifactServiceError(std::move(text), 400, english + ".");
}

bool recognised(const std::uint8_t* header, std::size_t n) {
    static constexpr std::array<std::uint8_t, 4> ebml = {0x1A, 0x45, 0xDF, 0xA3};
    if (n >= 4 && std::equal(ebml.begin(), ebml.end(), header)) return true;
    if (n < 8) return false;
    std::string_view box(reinterpret_cast<const char*>(header + 4), 4);
    for (std::string_view type : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"})
        if (box == type) return true;
    return false;
}

}  // namespace

void VideoPreparer::Prepared::discard() const {
    if (!isTemporary) return;
    std::error_code ignored;
    std::filesystem::remove(url, ignored);
}

VideoPreparer::Prepared VideoPreparer::prepare(const std::filesystem::path& url, std::int64_t maxBytes) {
    // Without blocking and without following a final link: a FIFO or a link swapped in for the
    // video cannot hang the reader or point it elsewhere.
    GuardedFile file = GuardedFile::open(url.string());
    if (!file) {
        if (file.failure == GuardedFile::Failure::notRegular) throw unreadable(url, std::nullopt);
        throw unreadable(url, file.error);
    }
    std::uint8_t header[16];
    std::size_t got = 0;
    while (got < sizeof header) {
        ssize_t n = ::read(file.fd.get(), header + got, sizeof header - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw unreadable(url, errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (!recognised(header, got)) throw unreadable(url, std::nullopt);

    const std::int64_t size = file.info.st_size;
    if (size > maxBytes) {
        throw ArtifactServiceError("视频太大（" + formatByteCount(size) + "），这台电脑没法压缩视频，最多 " +
                                       formatLimit(maxBytes) + "。可以先剪短或压缩后再分享",
                                   400,
                                   "The video is too large (" + formatByteCount(size) +
                                       "); this computer cannot compress videos, and the most is " + formatLimit(maxBytes) +
                                       ". Cut it shorter or compress it first.");
    }
    return Prepared{url, false, std::nullopt, std::nullopt};
}

std::string VideoPreparer::formatLimit(std::int64_t n) {
    constexpr std::int64_t mib = 1 << 20, kib = 1 << 10;
    if (n >= mib && n % mib == 0) return std::to_string(n / mib) + " MiB";
    if (n >= kib && n % kib == 0) return std::to_string(n / kib) + " KiB";
    return std::to_string(n) + " 字节";
}

std::string VideoPreparer::formatByteCount(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " 字节";
    static constexpr std::array<const char*, 5> units = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    value /= 1024;
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    char buf[32];
    if (value >= 100 || std::fabs(value - std::round(value)) < 0.05)
        std::snprintf(buf, sizeof buf, "%.0f %s", value, units[unit]);
    else std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

}  // namespace wendro
