#include "pty-exec/PTYTrampoline.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/MainContext.hpp"
#include "WendroHostKit/CLI/HostCLI.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include <poll.h>
#include <unistd.h>

namespace {

// A pipe or socket whose reading end is closed reports an error condition to poll.
bool readerGone() {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The terminal trampoline comes before anything else, so that the shell it executes keeps
    // the signal state the spawn gave it and an untouched standard output.
    wendro::PTYTrampoline::runIfRequested(argc, argv);

    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    wendro::HostCLI::setProgramName(argc > 0 ? argv[0] : "wendro");
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto environment = wendro::PlatformProcess::currentEnvironment();

    if (!arguments.empty() && arguments.front() == "daemon") {
        wendro::HostCLI::runDaemon(std::vector<std::string>(arguments.begin() + 1, arguments.end()), environment);
    }

    // The command line runs off the main thread, which serves the main queue meanwhile; the
    // command's end stops the queue and its status becomes the process's.
    wendro::MainContext mainContext;
    int status = 0;
    std::thread commandLine([&] {
        status = wendro::HostCLI::main(arguments, environment);
        mainContext.stop();
    });
    mainContext.run();
    commandLine.join();
    // Output that did not arrive whole (a full disk) is a failure, never success; a reader that
    // went away (`wendro status | head`) wanted no more of it.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !readerGone()) {
        std::fputs("wendro：标准输出没能写完\n", stderr);
        if (status == 0) status = 1;
    }
    return status;
}
