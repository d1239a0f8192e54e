#pragma once

// The tool credentials of a phone task for an agent that runs inside a DeepSeek Harness web or
// desktop host, which Wendro did not start and so cannot give an environment: a FIFO in a
// private folder that always holds one line with the task's tool environment, and a block for
// the prompt that tells the agent to run the CLI with WENDRO_CONTEXT_PIPE set to it. The token
// never appears in the prompt.

#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/DoneSignal.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace wendro {

class DshToolsContext {
public:
    static constexpr std::chrono::milliseconds refill{250};

    // Makes the folder, the FIFO, both ends and the line, and starts the worker that refills the
    // pipe on `executor`, every `refill` of `clock`, which must outlive the context. Throws ConnectorError.
    static std::shared_ptr<DshToolsContext> make(boost::asio::any_io_executor executor, AgentToolsConfiguration configuration,
                                                 std::string token, Clock& clock);
    // Cancels the worker, which closes the pipe and removes the folder.
    ~DshToolsContext();
    DshToolsContext(const DshToolsContext&) = delete;
    DshToolsContext& operator=(const DshToolsContext&) = delete;

    const std::string& path() const { return path_; }
    const AgentToolsConfiguration& configuration() const { return configuration_; }
    const std::string& token() const { return token_; }

    // The prompt with the tools block appended.
    std::string decorate(std::string_view prompt) const;
    // Cancels the worker and waits until it has cleaned up.
    boost::asio::awaitable<void> close();

    // A POSIX shell single-quoted word.
    static std::string shellQuoted(std::string_view text);

private:
    DshToolsContext(std::string path, AgentToolsConfiguration configuration, std::string token)
        : path_(std::move(path)), configuration_(std::move(configuration)), token_(std::move(token)) {}

    const std::string path_;
    const AgentToolsConfiguration configuration_;
    const std::string token_;
    TaskHandle worker_;
    std::shared_ptr<DoneSignal> finished_ = std::make_shared<DoneSignal>();
};

}  // namespace wendro
