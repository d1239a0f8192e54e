#pragma once

// Helpers shared by the task store's tests: files, modes and running git.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "Support/TempFolder.hpp"

namespace wendro::storetest {

using testsupport::TempFolder;

inline void writeText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs git with a fixed identity and no user or system configuration.
inline void git(const std::filesystem::path& cwd, const std::string& args) {
    std::string cmd = "cd " + shellQuote(cwd.string()) +
                      " && GIT_CONFIG_NOSYSTEM=1 HOME=" + shellQuote(cwd.string()) +
                      " GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t"
                      " git -c init.defaultBranch=main -c protocol.file.allow=always " +
                      args + " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
}

inline void makeRepository(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    git(dir, "init -q");
    writeText(dir / "README", "hello\n");
    git(dir, "add README");
    git(dir, "commit -q -m init");
}

}  // namespace wendro::storetest
