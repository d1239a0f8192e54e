#pragma once

// Running the real git from a test, synchronously: its exit and what it printed, or its output
// with a failure thrown.

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include "Support/Files.hpp"

#include <cerrno>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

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
    static const std::map<std::string, std::string> overrides{{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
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

// A signing program for git that signs anything and finds every signature good and fully
// trusted, as gpg answers git; it notes the arguments of each call in `log`.
inline void writeFakeSigner(const std::filesystem::path& path, const std::string& log) {
    writeScript(path, "echo \"$*\" >> '" + log +
                          "'\n"
                          "cat > /dev/null\n"
                          "case \" $* \" in *\" --verify \"*)\n"
                          "  echo '[GNUPG:] NEWSIG'\n"
                          "  echo '[GNUPG:] GOODSIG 0123456789ABCDEF user <user@example.com>'\n"
                          "  echo '[GNUPG:] VALIDSIG 0123456789ABCDEF0123456789ABCDEF01234567 2026-01-01 0 4 0 22 8 00 "
                          "0123456789ABCDEF0123456789ABCDEF01234567'\n"
                          "  echo '[GNUPG:] TRUST_ULTIMATE 0 pgp'\n"
                          "  exit 0;;\n"
                          "esac\n"
                          "echo '[GNUPG:] SIG_CREATED D 22 8 00 1 0123456789ABCDEF0123456789ABCDEF01234567' >&2\n"
                          "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nc2lnbmVk\\n-----END PGP SIGNATURE-----\\n'");
}

}  // namespace wendro::testsupport
