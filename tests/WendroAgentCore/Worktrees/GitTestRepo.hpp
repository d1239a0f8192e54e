#pragma once

// Real repositories for the worktree and change-review tests: git run synchronously in a
// temporary folder, with no global or system configuration and a committer of its own.

#include "Support/TempFolder.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include <fcntl.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace wendro::testing {

struct GitResult {
    int status = 0;
    std::string output;  // standard output and error together
};

inline GitResult runGitSync(const std::string& folder, const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    SpawnOptions options;
    options.executable = "/usr/bin/git";
    options.arguments = arguments;
    options.workingDirectory = folder;
    options.stdinMode = ChildStdio::null();
    options.stdoutMode = ChildStdio::from(writeEnd.get());
    options.stderrMode = ChildStdio::from(writeEnd.get());
    ChildProcess child = PlatformProcess::spawn(options);
    writeEnd.reset();
    GitResult result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    const ProcessExit exit = child.wait();
    result.status = exit.exited ? exit.code : 128 + exit.code;
    return result;
}

class GitTestRepo {
public:
    // An initialised repository on branch main with one commit of README, in root()/repo.
    explicit GitTestRepo(bool withCommit = true) : path_((root_ / "repo").string()) {
        // Only the repository's own configuration counts in these tests.
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        std::filesystem::create_directories(path_);
        git({"init", "-q", "-b", "main"});
        git({"config", "user.name", "Test"});
        git({"config", "user.email", "test@example.com"});
        if (withCommit) {
            write("README", "hello\n");
            commitAll("first");
        }
    }

    const std::filesystem::path& root() const { return root_.path(); }
    const std::string& path() const { return path_; }

    // Trimmed output; throws when git fails.
    std::string git(const std::vector<std::string>& arguments, const std::string& folder = {}) const {
        auto result = runGitSync(folder.empty() ? path_ : folder, arguments);
        if (result.status != 0) {
            std::string joined;
            for (const auto& a : arguments) joined += " " + a;
            throw std::runtime_error("git" + joined + " failed: " + result.output);
        }
        auto text = result.output;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }
    GitResult tryGit(const std::vector<std::string>& arguments, const std::string& folder = {}) const {
        return runGitSync(folder.empty() ? path_ : folder, arguments);
    }

    void write(const std::string& relative, const std::string& text, const std::string& base = {}) const {
        const std::filesystem::path file = std::filesystem::path(base.empty() ? path_ : base) / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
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
