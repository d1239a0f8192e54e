#include "WendroConnectorKit/Platform/ProgramOutput.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace wendro {

ProgramOutput ProgramOutput::run(SpawnOptions options, std::chrono::milliseconds limit, std::size_t maxBytes, int stopSignal) {
    options.stdoutMode = ChildStdio::pipe();
    ChildProcess child = PlatformProcess::spawn(options);
    ProgramOutput result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool stopped = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !stopped) {
            child.signalGroup(stopSignal);
            stopped = true;
        }
        pollfd ready{child.stdoutPipe.get(), POLLIN, 0};
        const int timeout = stopped ? 1000 : static_cast<int>(left.count());
        const int n = ::poll(&ready, 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (stopped) break;  // gone quiet after the signal: the child's destructor kills what is left
            continue;
        }
        char buffer[65536];
        const ssize_t got = ::read(child.stdoutPipe.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const auto room = maxBytes - std::min(maxBytes, result.output.size());
        result.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
    child.stdoutPipe.reset();
    if (!stopped) result.exit = child.wait();
    return result;
}

}  // namespace wendro
