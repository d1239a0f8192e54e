#include "WendroConnectors/Claude/ClaudeFiles.hpp"

#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectorKit/Transport/LineSplitter.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro::ClaudeFiles {

namespace {

// O_NONBLOCK keeps a FIFO put in a transcript's place from stalling the open.
UniqueFd openRegular(const std::string& path, std::uint64_t* size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    if (size) *size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

bool readAt(int fd, std::uint64_t offset, std::uint64_t count, std::string& out) {
    out.clear();
    char buffer[65536];
    while (out.size() < count) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, count - out.size()));
        ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(offset + out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::string>> listFolder(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Window> tail(const std::string& path, std::uint64_t count) {
    Window window;
    UniqueFd fd = openRegular(path, &window.fileSize);
    if (!fd) return std::nullopt;
    const std::uint64_t offset = window.fileSize > count ? window.fileSize - count : 0;
    if (!readAt(fd.get(), offset, window.fileSize - offset, window.bytes)) return std::nullopt;
    return window;
}

std::optional<std::string> range(const std::string& path, std::uint64_t offset, std::uint64_t count) {
    UniqueFd fd = openRegular(path, nullptr);
    if (!fd) return std::nullopt;
    std::string bytes;
    if (!readAt(fd.get(), offset, count, bytes)) return std::nullopt;
    return bytes;
}

bool forEachLine(const std::string& path, const std::function<void(std::size_t, std::string_view)>& line) {
    UniqueFd fd = openRegular(path, nullptr);
    if (!fd) return false;
    // No cap: each line is one whole JSON record, however long.
    LineSplitter splitter(std::numeric_limits<std::size_t>::max(), LineSplitter::Overlong::dropUnfinished);
    std::size_t index = 0;
    char buffer[65536];
    auto deliver = [&](std::string_view text) {
        if (!text.empty()) line(index++, text);
    };
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), deliver);
    }
    deliver(splitter.takeRest());
    return true;
}

bool forEachLineBackward(const std::string& path, const std::function<bool(std::string_view)>& line) {
    std::uint64_t size = 0;
    UniqueFd fd = openRegular(path, &size);
    if (!fd) return false;
    constexpr std::uint64_t chunk = 262'144;
    std::string carry;  // the start of the line that the previous (later) chunk began inside
    std::uint64_t end = size;
    std::string bytes;
    while (end > 0) {
        const std::uint64_t start = end > chunk ? end - chunk : 0;
        if (!readAt(fd.get(), start, end - start, bytes)) return false;
        bytes += carry;
        std::size_t stop = bytes.size();
        while (stop > 0) {
            const std::size_t lf = bytes.rfind('\n', stop - 1);
            if (lf == std::string::npos) break;
            std::string_view text = std::string_view(bytes).substr(lf + 1, stop - lf - 1);
            if (!text.empty() && line(text)) return true;
            stop = lf;
        }
        carry = bytes.substr(0, stop);
        end = start;
    }
    if (!carry.empty()) line(carry);
    return true;
}

}  // namespace wendro::ClaudeFiles
