#pragma once

// The real launcher of an agent's one-shot runs, counting the runs it started and the exits it
// reported, so a test can wait for a run's process to be over rather than for a while.

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "WendroConnectorKit/Platform/AgentRunProcess.hpp"

namespace wendro::testsupport {

class CountedRuns final : public AgentRunLauncher {
public:
    explicit CountedRuns(boost::asio::any_io_executor executor) : real_(std::move(executor)) {}

    std::shared_ptr<AgentRunHandle> launch(const AgentRunRequest& request, Output output, Exit exit) override {
        auto handle = real_.launch(request, std::move(output), [this, exit = std::move(exit)](std::int32_t status) {
            ++exits;
            if (exit) exit(status);
        });
        ++launches;
        return handle;
    }
    // Every run started has reported its exit.
    bool allEnded() const { return exits.load() == launches.load(); }

    std::atomic<int> launches{0};
    std::atomic<int> exits{0};

private:
    AgentRunSubprocessLauncher real_;
};

}  // namespace wendro::testsupport
