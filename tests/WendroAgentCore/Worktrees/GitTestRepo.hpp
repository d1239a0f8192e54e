#pragma once

// Real repositories for the worktree and change-review tests: git run synchronously in a
// temporary folder, with no global or system configuration and a committer of its own.

#include "Support/Files.hpp"
#include "Support/Git.hpp"
#include "Support/TempFolder.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace wendro::testing {

using testsupport::GitResult;

class GitTestRepo {
public:
    // An initialised repository on branch main with one commit of README, in root()/repo.
    explicit GitTestRepo(bool withCommit = true) : path_((root_ / "repo").string()) {
        // Only the repository's own configuration counts in these tests.
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        testsupport::initRepository(path_);
        if (withCommit) {
            write("README", "hello\n");
            commitAll("first");
        }
    }

    const std::filesystem::path& root() const { return root_.path(); }
    const std::string& path() const { return path_; }

    // Trimmed output; throws when git fails.
    std::string git(const std::vector<std::string>& arguments, const std::string& folder = {}) const {
        return testsupport::git(folder.empty() ? path_ : folder, arguments);
    }
    GitResult tryGit(const std::vector<std::string>& arguments, const std::string& folder = {}) const {
        return testsupport::runGit(folder.empty() ? path_ : folder, arguments);
    }

    void write(const std::string& relative, const std::string& text, const std::string& base = {}) const {
        testsupport::writeFile(std::filesystem::path(base.empty() ? path_ : base) / relative, text);
    }
    void commitAll(const std::string& message, const std::string& folder = {}) const {
        git({"add", "-A"}, folder);
        git({"commit", "-q", "-m", message}, folder);
    }
    std::string head(const std::string& ref = "HEAD", const std::string& folder = {}) const {
        return git({"rev-parse", ref}, folder);
    }

private:
    testsupport::TempFolder root_{"wendro-git"};
    std::string path_;
};

}  // namespace wendro::testing
