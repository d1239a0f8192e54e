#pragma once

// The fake chat-completions API of tests/fixtures/fake-chat on loopback, and what the real
// opencode program needs to use it and stay offline.

#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/WaitUntil.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <poll.h>
#include <unistd.h>

namespace wendro::testsupport {

// Its port is the first line it prints; it ends with the test (its standard input closes).
struct FakeChatAPI {
    FakeChatAPI() {
        SpawnOptions options;
        options.executable = "/usr/bin/node";
        options.arguments = {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/fake-chat/server.mjs"};
        options.stdinMode = ChildStdio::pipe();
        options.stdoutMode = ChildStdio::pipe();
        options.stderrMode = ChildStdio::null();
        child = PlatformProcess::spawn(options);
        port = std::stoi(nextLine(lineLimitMs).value_or(""));
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    // True once a "[hold]" request is held: the agent is inside its turn.
    bool waitHeld() {
        const int limitMs = static_cast<int>(std::chrono::milliseconds(defaultLimit).count());
        for (auto line = nextLine(limitMs); line; line = nextLine(limitMs))
            if (*line == "held") return true;
        return false;
    }
    // The next whole line it prints; none when it prints none within `limitMs` or ends.
    std::optional<std::string> nextLine(int limitMs) {
        std::string line;
        char c = 0;
        pollfd fd{child.stdoutPipe.get(), POLLIN, 0};
        while (::poll(&fd, 1, limitMs) > 0 && ::read(child.stdoutPipe.get(), &c, 1) == 1)
            if (c == '\n') return line;
            else line += c;
        return std::nullopt;
    }

    ChildProcess child;
    int port = 0;
};

// opencode's own client reuses a pooled connection to its own server that the server, after 5 s
// idle, is closing, and the request sent there fails: an abort sent 5 to 7 s after opencode's last
// request to itself is lost ("failed to abort ACP backing session" on its ACP output) and the turn
// goes on. A held turn makes no such request, so a stop that waits this long after the held ask
// finds every idle connection closed and opencode opens a fresh one.
inline void outwaitOpenCodesIdleConnections() { std::this_thread::sleep_for(std::chrono::seconds(10)); }

// The opencode program of tests/agents.
inline std::string openCodeProgram() {
    const std::string path = std::string(WENDRO_SOURCE_DIR) + "/tests/agents/node_modules/.bin/opencode";
    if (!PlatformPath::isExecutableFile(path))
        throw std::runtime_error("opencode is missing: run scripts/test, which installs tests/agents");
    return path;
}

// ~/.config/opencode/opencode.json: one model, of the fake API.
inline std::string openCodeConfig(const FakeChatAPI& api) {
    return R"({"model":"fake/m","autoupdate":false,"share":"disabled","provider":{"fake":{"npm":"@ai-sdk/openai-compatible","name":"Fake","options":{"baseURL":")" +
           api.url() + R"(/v1","apiKey":"x"},"models":{"m":{"name":"m"}}}}})";
}

// Its folders under `home`, no updates or downloads.
inline std::map<std::string, std::string> openCodeEnvironment(const std::string& home, const FakeChatAPI& api) {
    return {
        {"HOME", home},
        {"XDG_CONFIG_HOME", home + "/.config"},
        {"XDG_DATA_HOME", home + "/.local/share"},
        {"XDG_CACHE_HOME", home + "/.cache"},
        {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
        {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
        {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
        // It looks a plugin package up at every start; the fake answers 404, so nothing leaves loopback.
        {"NPM_CONFIG_REGISTRY", api.url() + "/"},
    };
}

}  // namespace wendro::testsupport
