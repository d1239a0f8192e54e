#pragma once

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include "Support/ChildProcess.hpp"

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <poll.h>
#include <unistd.h>

namespace wendro::testing {

// A Node `ws` server from tests/fixtures/ws, scripted by its options; it reports what it sees
// as lines on its standard output.
class NodeWsServer {
public:
    explicit NodeWsServer(const std::string& optionsJSON) {
        std::string script = std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/ws/ws-server.mjs";
        if (!std::filesystem::exists(std::string(WENDRO_SOURCE_DIR) + "/tests/node_modules/ws"))
            throw std::runtime_error("tests/node_modules/ws is missing: run scripts/setup");
        SpawnOptions options;
        options.executable = "node";
        options.arguments = {script, optionsJSON};
        options.stdinMode = ChildStdio::pipe();
        options.stdoutMode = ChildStdio::pipe();
        child_ = PlatformProcess::spawn(options);
        lines_ = testsupport::PipeLines(child_.stdoutPipe.get());
        auto first = nextLine();
        if (!first || !first->starts_with("listening ")) throw std::runtime_error("ws server did not start");
        port = static_cast<std::uint16_t>(std::stoi(first->substr(10)));
    }
    ~NodeWsServer() {
        child_.stdinPipe.reset();
        child_.signalGroup(SIGTERM);
        child_.wait();
    }
    // One line to the server's standard input ("resume").
    void command(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(child_.stdinPipe.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("the ws server's input is gone");
    }
    // The next line the server printed, waiting at most `ms`.
    std::optional<std::string> nextLine(int ms = testsupport::lineLimitMs) { return lines_.next(ms); }
    std::optional<std::string> lineStartingWith(const std::string& prefix) {
        while (auto line = nextLine())
            if (line->starts_with(prefix)) return line;
        return std::nullopt;
    }
    std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(port) + "/relay";
    }
    std::uint16_t port = 0;

private:
    ChildProcess child_;
    testsupport::PipeLines lines_;
};

}  // namespace wendro::testing
