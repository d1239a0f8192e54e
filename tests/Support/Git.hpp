#pragma once

// Running the real git from a test, synchronously: its exit and what it printed, or its output
// with a failure thrown.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

namespace wendro::testsupport {

struct GitResult {
    int status = 0;
    std::string output;  // standard output and error together
};

// git `arguments` in `folder`, with this process's environment and `overrides` over it.
inline GitResult runGit(const std::string& folder, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& overrides = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    SpawnOptions options;
    options.executable = "/usr/bin/git";
    options.arguments = arguments;
    options.workingDirectory = folder;
    if (!overrides.empty()) {
        auto environment = PlatformProcess::currentEnvironment();
        for (const auto& [name, value] : overrides) environment[name] = value;
        options.environment = std::move(environment);
    }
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

// Its output without the line feeds and spaces at the end; throws when git fails.
inline std::string git(const std::string& folder, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& overrides = {}) {
    auto result = runGit(folder, arguments, overrides);
    if (result.status != 0) {
        std::string joined;
        for (const auto& a : arguments) joined += " " + a;
        throw std::runtime_error("git" + joined + " failed: " + result.output);
    }
    auto text = std::move(result.output);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Overrides that leave only a repository's own configuration: no system or global file.
inline const std::map<std::string, std::string>& ownConfigurationOnly() {
    static const std::map<std::string, std::string> overrides{{"GIT_CONFIG_NOSYSTEM", "1"},
                                                              {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    return overrides;
}

// Makes `folder` (and its parents) a repository on branch main with a committer of its own.
inline void initRepository(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    git(folder.string(), {"init", "-q", "-b", "main"}, ownConfigurationOnly());
    git(folder.string(), {"config", "user.name", "Test"}, ownConfigurationOnly());
    git(folder.string(), {"config", "user.email", "test@example.com"}, ownConfigurationOnly());
}

// Commits everything in the work tree of `folder`.
inline void commitAll(const std::filesystem::path& folder, const std::string& message) {
    git(folder.string(), {"add", "-A"}, ownConfigurationOnly());
    git(folder.string(), {"commit", "-q", "-m", message}, ownConfigurationOnly());
}

// A repository of what `folder` holds, in one commit.
inline void makeRepository(const std::filesystem::path& folder, const std::string& message = "first") {
    initRepository(folder);
    commitAll(folder, message);
}

}  // namespace wendro::testsupport
