#include "WendroConnectors/Claude/ClaudeProcess.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace wendro {

namespace asio = boost::asio;

// A pidfd becomes readable when its process ends; where there is none, a thread waits without
// reaping, so the reaping stays with the child's owner.
struct ClaudeProcess::Watch {
    explicit Watch(const asio::any_io_executor& executor) : pidfd(executor) {}
    asio::posix::stream_descriptor pidfd;
};

std::shared_ptr<ClaudeProcess> ClaudeProcess::watch(const asio::any_io_executor& executor, ChildProcess child,
                                                    std::optional<ClaudeMCPConfigFile> mcpConfig,
                                                    std::function<void()> onExit) {
    std::shared_ptr<ClaudeProcess> process(new ClaudeProcess(std::move(child), std::move(mcpConfig)));
    process->onExit_ = std::move(onExit);
    process->watch_ = std::make_shared<Watch>(executor);
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, process->pid_, 0));
    if (fd >= 0) {
        process->watch_->pidfd.assign(fd);
        process->watch_->pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                          [process](const boost::system::error_code&) { process->exited(); });
    } else {
        std::thread([process, executor] {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(process->pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
            asio::post(executor, [process] { process->exited(); });
        }).detach();
    }
    return process;
}

ClaudeProcess::~ClaudeProcess() = default;

void ClaudeProcess::exited() {
    child_.wait();
    mcpConfig_.reset();
    boost::system::error_code ignored;
    watch_->pidfd.close(ignored);
    if (auto onExit = std::exchange(onExit_, nullptr)) onExit();
}

void ClaudeProcess::interrupt() const {
    if (running()) child_.signal(SIGINT);
}

void ClaudeProcess::terminate() const {
    if (running()) child_.signalGroup(SIGTERM);
}

}  // namespace wendro
