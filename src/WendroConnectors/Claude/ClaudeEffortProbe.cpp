// The effort levels of the installed claude, from its help text.
#include "WendroConnectors/Claude/ClaudeSessionHistory.hpp"

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include <chrono>
#include <csignal>
#include <poll.h>

namespace wendro::ClaudeSessionHistory {

namespace {

constexpr auto probeLimit = std::chrono::seconds(3);
constexpr std::size_t maxHelpBytes = 1 << 20;

}  // namespace

std::optional<std::vector<std::string>> probeEffortLevels(const std::optional<std::string>& executablePath) {
    if (!executablePath) return std::nullopt;
    SpawnOptions options;
    options.executable = *executablePath;
    options.arguments = {"--help"};
    options.stdinMode = ChildStdio::null();
    options.stdoutMode = ChildStdio::pipe();
    options.stderrMode = ChildStdio::null();
    ChildProcess child;
    try {
        child = PlatformProcess::spawn(options);
    } catch (const SpawnError&) {
        return std::nullopt;
    }
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + probeLimit;
    bool stopped = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !stopped) {
            child.signalGroup(SIGTERM);
            stopped = true;
        }
        pollfd ready{child.stdoutPipe.get(), POLLIN, 0};
        const int timeout = stopped ? 1000 : static_cast<int>(left.count());
        const int n = ::poll(&ready, 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (stopped) break;  // gone quiet after SIGTERM: the destructor kills what is left
            continue;
        }
        char buffer[65536];
        const ssize_t got = ::read(child.stdoutPipe.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (output.size() < maxHelpBytes) output.append(buffer, static_cast<std::size_t>(got));
    }
    child.stdoutPipe.reset();
    if (stopped) return std::nullopt;
    const ProcessExit exit = child.wait();
    if (!exit.success()) return std::nullopt;
    if (utf8Replacing(output) != output) return std::nullopt;
    return parseEffortLevels(output);
}

}  // namespace wendro::ClaudeSessionHistory
