#pragma once

// How a Codex app-server process is reached: a launcher starts one (or attaches to a running
// one) and answers a handle to it. Shared by the Codex client, the ACP agents' launches and the
// desktop bridge.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

namespace asio = boost::asio;

// How a process ended: its exit code or the number of the signal that ended it (-1 when it could
// not be started), and a text about its end when one is known.
struct CodexProcessExit {
    std::int32_t status = 0;
    std::optional<std::string> reason{};
    bool operator==(const CodexProcessExit&) const = default;
};

// One running app-server. nextLine() has one reader at a time; the rest may be called from any
// task on the executor the handle was launched on.
class CodexProcessHandle {
public:
    virtual ~CodexProcessHandle() = default;
    // The next block read from the process's output, exactly as one read returned it (several
    // lines or part of one); none once the output has ended. May throw a read error.
    virtual asio::awaitable<std::optional<std::string>> nextLine() = 0;
    // Completes when the bytes were handed to the process's input; writes never interleave.
    // Throws CodexAppServerError "子进程的 stdin 已经关了" once the input is closed.
    virtual asio::awaitable<void> writeStdin(std::string data) = 0;
    // Asks the process to stop; returns at once.
    virtual void terminate() = 0;
    // Waits for the end of the process; never throws.
    virtual asio::awaitable<CodexProcessExit> waitForExit() = 0;
};

class CodexProcessLauncher {
public:
    virtual ~CodexProcessLauncher() = default;
    // Starts a process whose handle works on `executor`. Throws when it cannot, as a rule a
    // CodexAppServerError of reason launchFailed that may carry a diagnosis.
    virtual std::shared_ptr<CodexProcessHandle> launch(const asio::any_io_executor& executor) = 0;
};

}  // namespace wendro
