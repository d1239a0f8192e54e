#pragma once

// A process the test did not start as its child (a server that daemonised itself), held by a
// pidfd: whether it still runs, and at the end of the test it is ended through the pidfd, so no
// other process that took its id is ever signalled.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace wendro::testsupport {

class HeldProcess {
public:
    explicit HeldProcess(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    ~HeldProcess() {
        if (fd_ < 0) return;
        if (running()) signal(SIGKILL);
        ::close(fd_);
    }

    pid_t pid() const { return pid_; }
    void signal(int sig) const {
        if (fd_ >= 0) ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0);
    }
    // Not ended (a zombie has ended); false when it was gone before it was held.
    bool running() const {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    pid_t pid_;
    int fd_;
};

}  // namespace wendro::testsupport
