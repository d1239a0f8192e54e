#pragma once

// Small file chores of tests: a file's bytes, writing one with its folders, an executable script,
// what a descriptor gives to its end, a file's mode.

#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace wendro::testsupport {

// The whole file, bytes as they are; empty when it cannot be read. A read that fails midway (a
// folder, a /proc file of a process that just ended) throws from inside the stream buffer.
inline std::string readFile(const std::filesystem::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
        return {};
    }
}

// The file's lines without their line feeds; none when it cannot be read.
inline std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    return lines;
}

// Replaces the file with `text`, making its folders first where they are missing.
inline void writeFile(const std::filesystem::path& path, std::string_view text) {
    std::error_code ignored;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The same, then with the permission bits of `mode`.
inline void writeFile(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    writeFile(path, text);
    ::chmod(path.c_str(), mode);
}

// An executable shell script of `body`.
inline void writeScript(const std::filesystem::path& path, std::string_view body) {
    writeFile(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
}

// Everything a descriptor gives until its end (or an error).
inline std::string readToEnd(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The permission bits (and set-id and sticky bits); 0 when it cannot be read.
inline unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace wendro::testsupport
