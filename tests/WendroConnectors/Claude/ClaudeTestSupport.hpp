#pragma once

// Shared by the Claude connector's tests: temporary folders, files, and running coroutines.

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/StoreTestSupport.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <poll.h>
#include <unistd.h>

namespace wendro::claudetest {

namespace fs = std::filesystem;

// A fresh folder (its canonical path) removed with its contents.
class TempDir {
public:
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    testsupport::TempFolder folder_{"wendro-claude"};
    std::string path_ = folder_.str();
};

using testsupport::modeOf;
using testsupport::readFile;
using testsupport::writeFile;

using testsupport::runAwaitable;
using testsupport::runUntil;

// A JSON line of a transcript.
inline std::string jsonLine(const std::string& json) { return json + "\n"; }

// The real claude of the agents' lock; a test that needs it fails when it is missing.
inline std::string realClaude() {
    const std::string path = std::string(WENDRO_SOURCE_DIR) + "/tests/agents/node_modules/.bin/claude";
    if (!fs::exists(path)) throw std::runtime_error(path + " is missing: scripts/test installs tests/agents");
    return path;
}

// tests/fixtures/fake-anthropic: the Messages API on loopback. Its request log lines are kept.
class FakeMessagesAPI {
public:
    FakeMessagesAPI() {
        SpawnOptions options;
        options.executable = "node";
        options.arguments = {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/fake-anthropic/fake-messages-api.mjs"};
        options.stdinMode = ChildStdio::pipe();
        options.stdoutMode = ChildStdio::pipe();
        child_ = PlatformProcess::spawn(options);
        lines_ = testsupport::PipeLines(child_.stdoutPipe.get());
        auto first = nextLine(testsupport::lineLimitMs);
        if (!first || !first->starts_with("listening ")) throw std::runtime_error("fake Messages API did not start");
        port = static_cast<std::uint16_t>(std::stoi(first->substr(10)));
    }
    ~FakeMessagesAPI() {
        child_.stdinPipe.reset();
        child_.signalGroup(SIGTERM);
        child_.wait();
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port); }
    // The environment under which claude talks to this API only, with its home folders under `home`.
    std::map<std::string, std::string> environment(const std::string& home, const std::string& claudeHome) const {
        return {{"HOME", home},
                {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"CLAUDE_CONFIG_DIR", claudeHome},
                {"ANTHROPIC_BASE_URL", baseURL()},
                {"ANTHROPIC_API_KEY", "sk-fake"},
                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                {"CLAUDE_CODE_MAX_RETRIES", "0"},
                {"DISABLE_AUTOUPDATER", "1"},
                {"DISABLE_TELEMETRY", "1"},
                {"DISABLE_ERROR_REPORTING", "1"},
                {"XDG_CONFIG_HOME", home + "/.config"},
                {"XDG_DATA_HOME", home + "/.local/share"},
                {"XDG_CACHE_HOME", home + "/.cache"}};
    }
    // Request log lines read so far (non-blocking).
    std::vector<std::string> requests() {
        while (auto line = nextLine(0)) requests_.push_back(*line);
        return requests_;
    }
    std::uint16_t port = 0;

private:
    std::optional<std::string> nextLine(int ms) { return lines_.next(ms); }
    ChildProcess child_;
    testsupport::PipeLines lines_;
    std::vector<std::string> requests_;
};

}  // namespace wendro::claudetest
