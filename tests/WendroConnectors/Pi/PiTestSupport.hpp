#pragma once

// Shared by the Pi tests: the real pi of the agents' lock, the scripted pi of tests/fixtures, the
// fake chat-completions API it talks to, and the files that keep pi on loopback.

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/TempFolder.hpp"

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace wendro::pitest {

namespace fs = std::filesystem;

// The real pi; a test that needs it fails when it is missing.
inline std::string realPi() {
    const std::string path = std::string(WENDRO_SOURCE_DIR) + "/tests/agents/node_modules/.bin/pi";
    if (!fs::exists(path)) throw std::runtime_error(path + " is missing: scripts/test installs tests/agents");
    return path;
}

inline std::string scriptedPi() { return std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/scripted-pi.mjs"; }

// tests/fixtures/fake-chat: one streamed answer per chat-completions POST, on loopback.
class FakeChatAPI {
public:
    explicit FakeChatAPI(const std::string& answer = "Hello from the fake model.") {
        SpawnOptions options;
        options.executable = "/usr/bin/node";
        options.arguments = {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/fake-chat/server.mjs", answer};
        options.stdinMode = ChildStdio::pipe();
        options.stdoutMode = ChildStdio::pipe();
        options.stderrMode = ChildStdio::null();
        child_ = PlatformProcess::spawn(options);
        lines_ = testsupport::PipeLines(child_.stdoutPipe.get());
        auto first = lines_.next(testsupport::lineLimitMs);
        if (!first) throw std::runtime_error("the fake chat-completions API did not start");
        port = static_cast<std::uint16_t>(std::stoi(*first));
    }
    ~FakeChatAPI() {
        child_.stdinPipe.reset();
        child_.signalGroup(SIGTERM);
        child_.wait();
    }
    std::uint16_t port = 0;

private:
    ChildProcess child_;
    testsupport::PipeLines lines_;
};

// pi's provider and defaults under "<home>/.pi/agent", keyed by path relative to the home folder.
inline std::map<std::string, std::string> piAgentFiles(std::uint16_t port) {
    return {{".pi/agent/models.json", R"({"providers":{"fake":{"baseUrl":"http://127.0.0.1:)" + std::to_string(port) +
                                          R"(/v1","api":"openai-completions","apiKey":"k","models":[{"id":"m"}]}}})"},
            {".pi/agent/settings.json", R"({"defaultProvider":"fake","defaultModel":"m"})"}};
}

// What keeps pi off the network and quiet.
inline std::map<std::string, std::string> piOfflineEnvironment() {
    return {{"PI_OFFLINE", "1"}, {"PI_SKIP_VERSION_CHECK", "1"}, {"PI_TELEMETRY", "0"}};
}

}  // namespace wendro::pitest
