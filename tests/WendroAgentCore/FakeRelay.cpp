#include "WendroAgentCore/FakeRelay.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <unistd.h>

namespace wendro::testing {

FakeRelay::FakeRelay(std::vector<std::string> arguments) {
    SpawnOptions options;
    options.executable = "node";
    options.arguments = {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/relay/relay.mjs"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.stdinMode = ChildStdio::pipe();
    options.stdoutMode = ChildStdio::pipe();
    child_ = PlatformProcess::spawn(options);
    reader_ = std::thread([this] { readLines(); });
    bool up;
    {
        std::unique_lock lock(mutex_);
        up = changed_.wait_for(lock, testsupport::defaultLimit, [&] { return port_ != 0 || ended_; }) && port_ != 0;
    }
    if (!up) {
        // No destructor runs after a throw from here: a joinable reader would end the whole test program.
        if (child_.running()) child_.signal(SIGKILL);
        child_.wait();
        reader_.join();
        throw std::runtime_error("the fake relay did not start (is `npm ci` done in tests/?)");
    }
}

FakeRelay::~FakeRelay() {
    child_.stdinPipe.reset();  // the relay ends when its input closes
    child_.wait();
    if (reader_.joinable()) reader_.join();
}

void FakeRelay::readLines() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(child_.stdoutPipe.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
            auto line = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
            buffer.erase(0, end + 1);
            boost::asio::io_context* io = nullptr;
            {
                std::lock_guard lock(mutex_);
                if (line.is_object() && line.contains("reply")) {
                    replies_.push_back(line);
                } else if (line.is_object()) {
                    if (line.value("event", "") == "listening") port_ = line["port"].get<int>();
                    events_.push_back(line);
                }
                io = io_;
            }
            changed_.notify_all();
            if (io) boost::asio::post(*io, [] {});
        }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

nlohmann::json FakeRelay::control(nlohmann::json request) {
    int id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
    }
    request["id"] = id;
    std::string line = request.dump() + "\n";
    for (std::size_t at = 0; at < line.size();) {
        ssize_t n = ::write(child_.stdinPipe.get(), line.data() + at, line.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the fake relay is gone");
        at += static_cast<std::size_t>(n);
    }
    std::unique_lock lock(mutex_);
    nlohmann::json reply;
    bool got = changed_.wait_for(lock, testsupport::defaultLimit, [&] {
        for (auto it = replies_.begin(); it != replies_.end(); ++it) {
            if ((*it)["reply"] == id) {
                reply = *it;
                replies_.erase(it);
                return true;
            }
        }
        return ended_;
    });
    if (!got || reply.is_null()) throw std::runtime_error("no reply from the fake relay to " + request.dump());
    if (!reply.value("ok", false)) throw std::runtime_error("the fake relay refused " + request.dump() + ": " + reply.dump());
    return reply;
}

void FakeRelay::wakeOn(boost::asio::io_context& io) {
    std::lock_guard lock(mutex_);
    io_ = &io;
}

std::vector<nlohmann::json> FakeRelay::events(const std::string& name) const {
    std::lock_guard lock(mutex_);
    if (name.empty()) return events_;
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
        if (e.value("event", "") == name) out.push_back(e);
    return out;
}

std::size_t FakeRelay::eventCount() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::size_t FakeRelay::visit(std::size_t from, const std::function<void(const nlohmann::json&)>& each) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < events_.size(); ++i) each(events_[i]);
    return std::max(from, events_.size());
}

std::size_t FakeRelay::count(const std::string& name, const std::string& text, std::size_t from) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (std::size_t i = from; i < events_.size(); ++i) {
        const auto& e = events_[i];
        auto event = e.find("event");
        if (event == e.end() || *event != name) continue;
        if (!text.empty()) {
            auto body = e.find("text");
            if (body == e.end() || !body->is_string() || body->get_ref<const std::string&>().find(text) == std::string::npos)
                continue;
        }
        ++n;
    }
    return n;
}

void FakeRelay::clearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::vector<nlohmann::json> FakeRelay::waitEvents(boost::asio::io_context& io, const std::string& name, std::size_t count) {
    bool ok = runUntil(io, [&] { return events(name).size() >= count; });
    EXPECT_TRUE(ok) << "waited in vain for " << count << " '" << name << "' events; got " << events(name).size();
    return events(name);
}

}  // namespace wendro::testing
