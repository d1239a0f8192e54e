#pragma once

// Runs tests/fixtures/relay/relay.mjs (the scripted relay with its fake phone) as a child
// process and speaks its line protocol. Events arrive on a reader thread; every line wakes the
// io_context handed to wakeOn(), so tests wait for events without sleeping.

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendro::testing {

class FakeRelay {
public:
    explicit FakeRelay(std::vector<std::string> arguments = {});
    ~FakeRelay();

    int port() const { return port_; }
    std::string httpURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Sends one control request and waits for its reply; throws when the relay refuses it.
    nlohmann::json control(nlohmann::json request);

    // Returns once the relay has reported everything it saw before this call (its lines are in order).
    void sync() { control({{"op", "config"}}); }

    // Posts a no-op to `io` for every line from the relay.
    void wakeOn(boost::asio::io_context& io);

    // Events so far (lines that are not replies), optionally only those named `name`.
    std::vector<nlohmann::json> events(const std::string& name = {}) const;
    void clearEvents();
    // How many events named `name` there are (whose "text" holds `text`, when given), among those
    // from the `from`th on (see eventCount()); cheap enough to ask after every handler while the
    // events it looks at are few, so a test that piles up thousands asks from where it started.
    std::size_t count(const std::string& name, const std::string& text = {}, std::size_t from = 0) const;
    // How many events there are so far, of any name.
    std::size_t eventCount() const;
    // Shows `each` the events from the `from`th on, without copying them; returns where they end,
    // the `from` of the next visit.
    std::size_t visit(std::size_t from, const std::function<void(const nlohmann::json&)>& each) const;
    // Runs `io` until `count` events named `name` have arrived; fails the test after the shared limit.
    std::vector<nlohmann::json> waitEvents(boost::asio::io_context& io, const std::string& name, std::size_t count);

private:
    void readLines();

    ChildProcess child_;
    int port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
    std::vector<nlohmann::json> replies_;
    boost::asio::io_context* io_ = nullptr;
    bool ended_ = false;
    int nextId_ = 1;
};

using testsupport::runAwaitable;
using testsupport::runUntil;

}  // namespace wendro::testing
