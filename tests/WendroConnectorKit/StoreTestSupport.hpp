#pragma once

// Helpers shared by the task store's tests: files, modes and running git.

#include "Support/Files.hpp"
#include "Support/Git.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wendro::storetest {

using testsupport::TempFolder;

using testsupport::modeOf;
using testsupport::readFile;
using testsupport::writeFile;

// Runs git with a fixed identity and no user or system configuration; a failure fails the test.
inline void git(const std::filesystem::path& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "init.defaultBranch=main", "-c", "protocol.file.allow=always"});
    const auto result = testsupport::runGit(cwd.string(), args,
                                            {{"GIT_CONFIG_NOSYSTEM", "1"},
                                             {"HOME", cwd.string()},
                                             {"GIT_AUTHOR_NAME", "t"},
                                             {"GIT_AUTHOR_EMAIL", "t@t"},
                                             {"GIT_COMMITTER_NAME", "t"},
                                             {"GIT_COMMITTER_EMAIL", "t@t"}});
    ASSERT_EQ(result.status, 0) << result.output;
}

inline void makeRepository(const std::filesystem::path& dir) {
    writeFile(dir / "README", "hello\n");
    testsupport::makeRepository(dir, "init");
}

}  // namespace wendro::storetest
