#pragma once

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "WendroConnectorKit/Transport/TransportLog.hpp"

namespace wendro::testing {

// Runs one coroutine to completion on `io` and returns its value (rethrowing its error).
template <class T>
T runCoroutine(boost::asio::io_context& io, boost::asio::awaitable<T> work,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, auto... value) {
        error = e;
        if constexpr (std::is_void_v<T>)
            result = true;
        else if (!e)
            result.emplace(std::move(value)...);
    });
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!result && !error && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
    if (error) std::rethrow_exception(error);
    if (!result) throw std::runtime_error("coroutine did not finish in time");
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Collects the transports' log lines for the lifetime of the object.
class LogCapture {
public:
    LogCapture() {
        transportlog::setSinkForTesting([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { transportlog::setSinkForTesting({}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(std::string_view fragment) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_)
            if (l.find(fragment) != std::string::npos) ++n;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace wendro::testing
