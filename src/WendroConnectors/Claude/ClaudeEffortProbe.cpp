// The effort levels of the installed claude, from its help text.
#include "WendroConnectorKit/Platform/ProgramOutput.hpp"
#include "WendroConnectors/Claude/ClaudeSessionHistory.hpp"

#include <chrono>

namespace wendro::ClaudeSessionHistory {

namespace {

constexpr auto probeLimit = std::chrono::seconds(3);
constexpr std::size_t maxHelpBytes = 1 << 20;

}  // namespace

std::optional<std::vector<std::string>> probeEffortLevels(const std::optional<std::string>& executablePath, bool* overran) {
    if (overran) *overran = false;
    if (!executablePath) return std::nullopt;
    SpawnOptions options;
    options.executable = *executablePath;
    options.arguments = {"--help"};
    options.stdinMode = ChildStdio::null();
    options.stderrMode = ChildStdio::null();
    ProgramOutput run;
    try {
        run = ProgramOutput::run(options, probeLimit, maxHelpBytes);
    } catch (const SpawnError&) {
        return std::nullopt;
    }
    if (!run.exit) {
        if (overran) *overran = true;
        return std::nullopt;
    }
    if (!run.exit->success()) return std::nullopt;
    const std::string& output = run.output;
    if (utf8Replacing(output) != output) return std::nullopt;
    return parseEffortLevels(output);
}

}  // namespace wendro::ClaudeSessionHistory
