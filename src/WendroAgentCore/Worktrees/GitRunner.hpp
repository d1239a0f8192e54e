#pragma once

// The one way the host runs git: an absolute git from a fixed list, no shell, a fixed
// environment, output captured, and a time limit after which git's process group gets SIGTERM
// and, if it is still there after a grace period, SIGKILL. A run never waits for ever.
//
//     GitRunOptions options{.timeout = 20s, .timeoutMessage = "读取改动超时"};
//     GitOutput out = co_await runGit({"status", "--porcelain"}, folder, options);
//
// Each run waits on a thread of its own, so a slow git holds neither the caller's executor nor
// the shared blocking pool. The caller's execution context owns these threads: when it ends, the
// runs still in flight are stopped and joined, and they post nothing.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

struct GitOutput {
    std::int32_t status = 0;  // git's exit status
    std::string standardOutput{};
    std::string standardError{};  // empty unless captured; at most the first 4,096 bytes

    bool operator==(const GitOutput&) const = default;
};

struct GitRunOptions {
    // PATH becomes git's own folders, /opt/homebrew/bin, /usr/local/bin and the inherited PATH.
    bool completesSearchPath = false;
    // Set last, over everything else.
    std::map<std::string, std::string> extraEnvironment{};
    bool capturesStandardError = false;
    std::chrono::duration<double> timeout{20.0};
    // The ConnectorError of a git that ended by a signal (ours after the time limit, or any other).
    std::string timeoutMessage{};
    // Between SIGTERM and SIGKILL.
    std::chrono::duration<double> grace{2.0};
};

// Arguments (after "git"), the working folder → git's output. Any exit status is a result;
// throws ConnectorError when no git is found, when git cannot start and when it ended by a signal.
using GitRun = std::function<asio::awaitable<GitOutput>(std::vector<std::string> arguments, std::string folder)>;

struct GitRunner {
    static constexpr std::size_t standardErrorLimit = 4096;
    static const std::vector<std::string>& gitCandidates();
    static constexpr std::string_view notFoundMessage = "本机没找到 git（用系统的包管理器装上 git 后再试）";

    // The first candidate the user may execute.
    static std::optional<std::string> findGit();

    static asio::awaitable<GitOutput> run(std::vector<std::string> arguments, std::string folder, GitRunOptions options);
    static GitRun make(GitRunOptions options);
};

}  // namespace wendro
