#pragma once

// The fake DeepSeek Harness web host of tests/fixtures/dsh-web as a child process. It is started
// under a path ending in "/@deepseek-ai/dsh/lib/bin.js" with "--profile=web", as the real web host
// runs, so the process table shows a dsh web host serving `dshHome`. What it received comes back as
// parsed lines; commands go to its standard input.

#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/TempFolder.hpp"

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <unistd.h>

namespace wendro::testing {

class FakeDshWeb {
public:
    // `dshHome` is the DSH_HOME of the host (its credentials file is made there when missing).
    FakeDshWeb(const std::string& dshHome, const std::string& optionsJSON = "{}") {
        const std::string root = WENDRO_SOURCE_DIR;
        if (!std::filesystem::exists(root + "/tests/node_modules/ws"))
            throw std::runtime_error("tests/node_modules/ws is missing: run scripts/setup");
        const auto lib = launchFolder_.path() / "node_modules/@deepseek-ai/dsh/lib";
        std::filesystem::create_directories(lib);
        std::filesystem::create_symlink(root + "/tests/fixtures/dsh-web/fake-dsh-web.mjs", lib / "bin.js");
        SpawnOptions options;
        options.executable = "node";
        options.arguments = {(lib / "bin.js").string(), "--profile=web", optionsJSON};
        std::map<std::string, std::string> environment;
        for (const char* name : {"PATH", "HOME"})
            if (const char* value = ::getenv(name)) environment[name] = value;
        environment["DSH_HOME"] = dshHome;
        options.environment = environment;
        options.stdinMode = ChildStdio::pipe();
        options.stdoutMode = ChildStdio::pipe();
        child_ = PlatformProcess::spawn(options);
        lines_ = testsupport::PipeLines(child_.stdoutPipe.get());
        auto first = lines_.next(testsupport::lineLimitMs);
        if (!first || !first->starts_with("listening ")) throw std::runtime_error("fake dsh web host did not start");
        port = std::stoi(first->substr(10));
    }
    ~FakeDshWeb() {
        child_.stdinPipe.reset();
        child_.signalGroup(SIGTERM);
        child_.wait();
    }
    FakeDshWeb(const FakeDshWeb&) = delete;
    FakeDshWeb& operator=(const FakeDshWeb&) = delete;

    int pid() const { return child_.pid(); }

    // Takes the lines printed so far, without waiting.
    void poll() {
        while (auto line = lines_.next(0)) take(*line);
    }
    // Waits up to `ms` for the next line; false when none came.
    bool waitForLine(int ms = testsupport::lineLimitMs) {
        auto line = lines_.next(ms);
        if (line) take(*line);
        return line.has_value();
    }
    // The argument objects of the calls of `method` received so far.
    std::vector<JSONValue> calls(const std::string& method) {
        poll();
        std::vector<JSONValue> out;
        for (const auto& [name, call] : rpcs)
            if (name == method) out.push_back(call);
        return out;
    }
    // The multiplexer frames of `type` received so far.
    std::vector<JSONValue> muxFrames(const std::string& type) {
        poll();
        std::vector<JSONValue> out;
        for (const auto& frame : frames)
            if (const JSONValue* t = frame["type"]; t && t->stringValue() && *t->stringValue() == type) out.push_back(frame);
        return out;
    }
    void command(const std::string& json) {
        std::string line = json + "\n";
        if (::write(child_.stdinPipe.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("fake dsh web host's input is gone");
        // Taken once it answers, so that what the test does next meets the new state.
        for (;;) {
            auto answer = lines_.next(testsupport::lineLimitMs);
            if (!answer) throw std::runtime_error("fake dsh web host did not take " + json);
            if (*answer == "done") return;
            take(*answer);
        }
    }

    int port = 0;
    int connections = 0;
    int closes = 0;
    int refusals = 0;
    std::vector<std::pair<std::string, JSONValue>> rpcs;
    std::vector<JSONValue> frames;

private:
    void take(const std::string& line) {
        if (line.starts_with("rpc ")) {
            const auto space = line.find(' ', 4);
            if (auto call = JSONValue::tryParse(line.substr(space + 1))) rpcs.emplace_back(line.substr(4, space - 4), *call);
        } else if (line.starts_with("mux ")) {
            if (auto frame = JSONValue::tryParse(line.substr(4))) frames.push_back(*frame);
        } else if (line == "connection") {
            ++connections;
        } else if (line.starts_with("closed ")) {
            ++closes;
        } else if (line.starts_with("refused ")) {
            ++refusals;
        }
    }

    testsupport::TempFolder launchFolder_{"wendro-dsh-web"};
    ChildProcess child_;
    testsupport::PipeLines lines_;
};

}  // namespace wendro::testing
