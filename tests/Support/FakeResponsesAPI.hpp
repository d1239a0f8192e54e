#pragma once

// A real agent against a fake model: a script of tests/fixtures/fake-responses on a port of its
// own (fake_responses.py for Codex, fake_openclaw_model.py for OpenClaw), the Codex configuration
// that points at it and keeps Codex on loopback, and where the real Codex of tests/agents is.

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include "Support/ChildProcess.hpp"

#include <stdexcept>
#include <string>
#include <poll.h>
#include <unistd.h>

namespace wendro::testsupport {

inline const std::string codexPackage = std::string(WENDRO_SOURCE_DIR) + "/tests/agents/node_modules/@openai/codex";

// Ends when its input closes.
class FakeResponsesAPI {
public:
    explicit FakeResponsesAPI(const std::string& script = "fake_responses.py") {
        SpawnOptions options;
        options.executable = "/usr/bin/python3";
        // -B: the scripts share a module, and no bytecode is left in the source tree.
        options.arguments = {"-B", std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/fake-responses/" + script};
        options.stdinMode = ChildStdio::pipe();
        options.stdoutMode = ChildStdio::pipe();
        options.stderrMode = ChildStdio::null();
        child_ = PlatformProcess::spawn(options);
        std::string line;
        char c = 0;
        pollfd p{child_.stdoutPipe.get(), POLLIN, 0};
        while (::poll(&p, 1, lineLimitMs) > 0 && ::read(child_.stdoutPipe.get(), &c, 1) == 1 && c != '\n') line += c;
        if (line.empty()) throw std::runtime_error("the fake Responses API did not start");
        port_ = std::stoi(line);
    }
    ~FakeResponsesAPI() {
        child_.stdinPipe.reset();
        child_.wait();
    }
    FakeResponsesAPI(const FakeResponsesAPI&) = delete;
    FakeResponsesAPI& operator=(const FakeResponsesAPI&) = delete;

    int port() const { return port_; }

    // $CODEX_HOME/config.toml for this model (key variable FAKE_API_KEY).
    std::string codexConfig() const {
        return "model = \"fake-model\"\n"
               "model_provider = \"fake\"\n"
               "approval_policy = \"on-request\"\n"
               "sandbox_mode = \"read-only\"\n"
               "check_for_update_on_startup = false\n"
               "[features]\nplugins = false\napps = false\nremote_plugin = false\n"
               "[analytics]\nenabled = false\n"
               "[model_providers.fake]\nname = \"fake\"\n"
               "base_url = \"http://127.0.0.1:" +
               std::to_string(port_) +
               "/v1\"\n"
               "env_key = \"FAKE_API_KEY\"\nwire_api = \"responses\"\nrequest_max_retries = 0\nstream_max_retries = 0\n";
    }

private:
    ChildProcess child_;
    int port_ = 0;
};

}  // namespace wendro::testsupport
