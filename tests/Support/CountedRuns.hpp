#pragma once

// The real launcher of an agent's one-shot runs, counting the runs it started and the exits it
// reported and their process ids, so a test can wait for a run's process to be over rather than
// for a while, and see whether it still exists.

#include "WendroConnectorKit/Platform/AgentRunProcess.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace wendro::testsupport {

class CountedRuns final : public AgentRunLauncher {
public:
    CountedRuns(boost::asio::any_io_executor executor, Clock& clock) : real_(std::move(executor), clock) {}

    std::shared_ptr<AgentRunHandle> launch(const AgentRunRequest& request, Output output, Exit exit) override {
        auto handle = real_.launch(request, std::move(output), [this, exit = std::move(exit)](AgentRunEnd end) {
            ++exits;
            if (exit) exit(std::move(end));
        });
        if (auto process = std::dynamic_pointer_cast<AgentRunSubprocess>(handle)) pids.push_back(process->pid());
        ++launches;
        return handle;
    }
    // Every run started has reported its exit.
    bool allEnded() const { return exits.load() == launches.load(); }

    std::atomic<int> launches{0};
    std::atomic<int> exits{0};
    // Of the runs started, in order; read on the launching thread.
    std::vector<pid_t> pids;

private:
    AgentRunSubprocessLauncher real_;
};

}  // namespace wendro::testsupport
