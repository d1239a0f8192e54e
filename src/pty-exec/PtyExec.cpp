#include "pty-exec/PtyExec.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool parseDescriptor(const char* name, long* out) {
    if (*name == '\0') return false;
    char* end = nullptr;
    errno = 0;
    long value = strtol(name, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = value;
    return true;
}

bool closeByListing() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    const int own = dirfd(dir);
    std::size_t capacity = 256, count = 0;
    int* fds = static_cast<int*>(malloc(capacity * sizeof(int)));
    if (fds == nullptr) {
        closedir(dir);
        return false;
    }
    while (struct dirent* entry = readdir(dir)) {
        long fd = 0;
        if (!parseDescriptor(entry->d_name, &fd) || fd < 3 || fd == own) continue;
        if (count == capacity) {
            int* grown = static_cast<int*>(realloc(fds, capacity * 2 * sizeof(int)));
            if (grown == nullptr) {
                free(fds);
                closedir(dir);
                return false;
            }
            fds = grown;
            capacity *= 2;
        }
        fds[count++] = static_cast<int>(fd);
    }
    // Nothing is closed while the listing is open: closing would change what it lists.
    closedir(dir);
    for (std::size_t i = 0; i < count; ++i) close(fds[i]);
    free(fds);
    return true;
}

void closeInheritedDescriptors() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
    if (closeByListing()) return;
    unsigned long bound = static_cast<unsigned long>(sysconf(_SC_OPEN_MAX));
    if (bound > 65536) bound = 65536;
    for (unsigned long fd = 3; fd < bound; ++fd) close(static_cast<int>(fd));
}

}  // namespace

int pty_trampoline_main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s __pty-exec <path> <argv0> [args...]\n", argc > 0 ? argv[0] : "wendro");
        return 64;
    }
    closeInheritedDescriptors();
    if (ioctl(0, TIOCSCTTY, 0) != 0) {
        fprintf(stderr, "wendro: TIOCSCTTY failed: %s\r\n", strerror(errno));
        return 71;
    }
    execv(argv[2], argv + 3);
    fprintf(stderr, "wendro: exec %s failed: %s\r\n", argv[2], strerror(errno));
    return 127;
}

int pty_open_master(char* name, std::size_t length) {
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 ||
        ptsname_r(fd, name, length) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int pty_set_winsize(int fd, std::uint16_t cols, std::uint16_t rows) {
    struct winsize size {};
    size.ws_col = cols;
    size.ws_row = rows;
    return ioctl(fd, TIOCSWINSZ, &size);
}

int pty_get_winsize(int fd, std::uint16_t* cols, std::uint16_t* rows) {
    struct winsize size {};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) return -1;
    *cols = size.ws_col;
    *rows = size.ws_row;
    return 0;
}

int pty_wait_readable(int a, int b) {
    for (;;) {
        bool aReady = false, bReady = false;
        if (a < FD_SETSIZE && b < FD_SETSIZE) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(a, &set);
            FD_SET(b, &set);
            int result = select((a > b ? a : b) + 1, &set, nullptr, nullptr, nullptr);
            if (result < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            aReady = FD_ISSET(a, &set);
            bReady = FD_ISSET(b, &set);
        } else {
            struct pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            int result = poll(fds, 2, -1);
            if (result < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            aReady = fds[0].revents != 0;
            bReady = fds[1].revents != 0;
        }
        if (bReady) return 2;
        if (aReady) return 1;
    }
}

int pty_wait_writable(int fd, int milliseconds) {
    for (;;) {
        int result = 0;
        if (fd >= FD_SETSIZE) {
            struct pollfd entry = {fd, POLLOUT, 0};
            result = poll(&entry, 1, milliseconds);
        } else {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            struct timeval timeout {};
            timeout.tv_sec = milliseconds / 1000;
            timeout.tv_usec = (milliseconds % 1000) * 1000;
            result = select(fd + 1, nullptr, &set, nullptr, &timeout);
        }
        if (result < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        return result > 0 ? 1 : 0;
    }
}

std::uint16_t pty_spawn_setsid_flag() {
#ifdef POSIX_SPAWN_SETSID
    return POSIX_SPAWN_SETSID;
#else
    return 0;
#endif
}

int pty_make_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }

int pty_session_process_groups(pid_t session, std::int32_t* groups, int capacity) {
    if (session <= 0 || capacity <= 0) {
        errno = EINVAL;
        return -1;
    }
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return -1;
    int count = 0;
    while (struct dirent* entry = readdir(dir)) {
        long pid = 0;
        if (!parseDescriptor(entry->d_name, &pid) || pid <= 0) continue;
        if (getsid(static_cast<pid_t>(pid)) != session) continue;
        pid_t group = getpgid(static_cast<pid_t>(pid));
        if (group <= 0 || count >= capacity) continue;
        bool known = false;
        for (int i = 0; i < count && !known; ++i) known = groups[i] == group;
        if (!known) groups[count++] = group;
    }
    closedir(dir);
    return count;
}

int fs_rename_noreplace(const char* from, const char* to) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); }
