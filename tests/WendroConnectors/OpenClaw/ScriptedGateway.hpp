#pragma once

// The scripted OpenClaw Gateway of tests/fixtures/openclaw-gateway as a child process: what its
// clients sent comes back as parsed frames; commands go to its standard input.

#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include "Support/ChildProcess.hpp"

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <unistd.h>

namespace wendro::testing {

class ScriptedGateway {
public:
    explicit ScriptedGateway(const std::string& optionsJSON = "{}") {
        const std::string root = WENDRO_SOURCE_DIR;
        if (!std::filesystem::exists(root + "/tests/node_modules/ws"))
            throw std::runtime_error("tests/node_modules/ws is missing: run scripts/setup");
        SpawnOptions options;
        options.executable = "node";
        options.arguments = {root + "/tests/fixtures/openclaw-gateway/scripted-gateway.mjs", optionsJSON};
        options.stdinMode = ChildStdio::pipe();
        options.stdoutMode = ChildStdio::pipe();
        child_ = PlatformProcess::spawn(options);
        lines_ = testsupport::PipeLines(child_.stdoutPipe.get());
        auto first = lines_.next(testsupport::lineLimitMs);
        if (!first || !first->starts_with("listening ")) throw std::runtime_error("scripted gateway did not start");
        port = std::stoi(first->substr(10));
    }
    ~ScriptedGateway() {
        child_.stdinPipe.reset();
        child_.signalGroup(SIGTERM);
        child_.wait();
    }
    ScriptedGateway(const ScriptedGateway&) = delete;
    ScriptedGateway& operator=(const ScriptedGateway&) = delete;

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port); }

    // Takes the lines printed so far, without waiting.
    void poll() {
        while (auto line = lines_.next(0)) take(*line);
    }
    // The requests of `method` received so far.
    std::vector<JSONValue> requests(const std::string& method) {
        poll();
        std::vector<JSONValue> out;
        for (const auto& frame : frames)
            if (const JSONValue* m = frame["method"]; m && m->stringValue() && *m->stringValue() == method)
                out.push_back(frame);
        return out;
    }
    std::vector<std::string> methods() {
        poll();
        std::vector<std::string> out;
        for (const auto& frame : frames)
            if (const JSONValue* m = frame["method"]; m && m->stringValue()) out.push_back(*m->stringValue());
        return out;
    }
    // Returns once the gateway has applied it, so a request sent next meets the change.
    void command(const std::string& json) {
        std::string line = json + "\n";
        if (::write(child_.stdinPipe.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("scripted gateway's input is gone");
        for (;;) {
            auto next = lines_.next(testsupport::lineLimitMs);
            if (!next) throw std::runtime_error("scripted gateway did not apply " + json);
            if (*next == "applied") return;
            take(*next);
        }
    }
    void sendEvent(const std::string& name, const std::string& payloadJSON) {
        command(R"({"send":{"type":"event","event":")" + name + R"(","payload":)" + payloadJSON + "}}");
    }

    int port = 0;
    int connections = 0;
    int closes = 0;
    std::vector<JSONValue> frames;

private:
    void take(const std::string& line) {
        if (line.starts_with("recv ")) {
            if (auto frame = JSONValue::tryParse(line.substr(5))) frames.push_back(*frame);
        } else if (line == "connection") {
            ++connections;
        } else if (line.starts_with("closed ")) {
            ++closes;
        }
    }

    ChildProcess child_;
    testsupport::PipeLines lines_;
};

}  // namespace wendro::testing
