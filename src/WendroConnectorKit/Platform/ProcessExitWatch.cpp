#include "WendroConnectorKit/Platform/ProcessExitWatch.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <memory>
#include <thread>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wendro {

namespace asio = boost::asio;

void watchProcessExit(const asio::any_io_executor& executor, pid_t pid, std::function<void()> onExit) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        auto descriptor = std::make_shared<asio::posix::stream_descriptor>(executor, fd);
        descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                               [descriptor, onExit = std::move(onExit)](const boost::system::error_code&) {
                                   boost::system::error_code ignored;
                                   descriptor->close(ignored);
                                   onExit();
                               });
        return;
    }
    // Kernels before 5.3 only. Detached: it ends when the child does (or ECHILD once the owner has
    // reaped it), and the owner keeps the child, not this thread.
    std::thread([pid, executor, onExit = std::move(onExit)]() mutable {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        asio::post(executor, std::move(onExit));
    }).detach();
}

}  // namespace wendro
