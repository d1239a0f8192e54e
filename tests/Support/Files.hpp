#pragma once

// Small file chores of tests: a file's bytes, writing one with its folders, an executable script,
// a file's mode.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace wendro::testsupport {

// The whole file, bytes as they are; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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

// The permission bits (and set-id and sticky bits); 0 when it cannot be read.
inline unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace wendro::testsupport
