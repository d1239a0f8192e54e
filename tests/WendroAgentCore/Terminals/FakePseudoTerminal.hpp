#pragma once

// A pseudo-terminal the test drives by hand: output it "prints", an exit it resolves.
#include "WendroAgentCore/Terminals/PseudoTerminal.hpp"
#include "WendroAgentCore/Terminals/TerminalSession.hpp"

#include <atomic>
#include <string>
#include <vector>

namespace wendro::testing {

class FakePseudoTerminal final : public PseudoTerminal {
public:
    pid_t pid() const override { return 4242; }
    Channel<std::string>& output() override { return out; }
    bool write(std::string bytes) override {
        if (!accepts) return false;
        written += bytes;
        return true;
    }
    void resize(std::uint16_t c, std::uint16_t r) override { size = {c, r}; }
    void close() override {
        if (closes++ == 0) swept.resolve(0);
    }
    boost::asio::awaitable<void> waitSwept() override { co_await swept.value(); }
    boost::asio::awaitable<std::int32_t> waitExit() override { co_return co_await exitBox.value(); }

    // The program ends: its output closes, then it is reaped with `code`.
    void finish(std::int32_t code) {
        out.close();
        exitBox.resolve(code);
    }

    Channel<std::string> out;
    PseudoTerminalExit exitBox, swept;
    std::string written;
    bool accepts = true;
    std::pair<std::uint16_t, std::uint16_t> size{0, 0};
    std::atomic<int> closes{0};
};

class RecordingListener final : public TerminalListener {
public:
    explicit RecordingListener(std::string id) : id_(std::move(id)) {}
    const std::string& listenerId() const override { return id_; }
    void deliver(const TerminalEvent& event) override { events.push_back(event); }
    void ended() override { ++endedCount; }

    std::vector<std::size_t> outputSizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& e : events)
            if (e.kind == TerminalEvent::Kind::output) sizes.push_back(e.bytes.size());
        return sizes;
    }

    std::vector<TerminalEvent> events;
    int endedCount = 0;

private:
    std::string id_;
};

}  // namespace wendro::testing
