#pragma once

// A start or stop of one component, run as a task on the main context, that later starts and
// stops wait for: each transition waits for the one before it, so the component's starts and
// stops run strictly in the order they were asked for. Waiting never cancels the transition.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace wendro {

namespace asio = boost::asio;

class Transition {
public:
    // No transition: wait() returns at once.
    Transition() = default;

    // Starts `work` on `executor` now.
    static Transition spawn(const asio::any_io_executor& executor, std::string name, asio::awaitable<void> work);

    // Returns once the work has ended (at once when it already has, or when there is none).
    // Call it on the executor the transition runs on.
    asio::awaitable<void> wait() const;
    bool finished() const;
    explicit operator bool() const { return state_ != nullptr; }
    bool operator==(const Transition& other) const { return state_ == other.state_; }

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace wendro
