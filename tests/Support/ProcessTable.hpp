#pragma once

// The processes of this machine as `ps` shows them to anyone: each one's command line (its
// arguments joined by spaces) and, where this test may read it, its environment. And the threads
// of this process by the names they gave themselves, and whether a process has ended.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace wendro::testsupport {

struct ProcessEntry {
    pid_t pid = 0;
    std::string commandLine;  // NULs as spaces
    std::string environment;  // NUL-separated, as in /proc
};

inline std::vector<ProcessEntry> processTable() {
    std::vector<ProcessEntry> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while it is read: what it had is enough.
        const auto read = [&](const char* file) {
            std::string text;
            try {
                std::ifstream in(entry.path() / file, std::ios::binary);
                text.assign(std::istreambuf_iterator<char>(in), {});
            } catch (const std::exception&) {
            }
            return text;
        };
        ProcessEntry process{static_cast<pid_t>(std::stol(name)), read("cmdline"), read("environ")};
        for (char& c : process.commandLine)
            if (c == '\0') c = ' ';
        out.push_back(std::move(process));
    }
    return out;
}

// Whether the environment names `home` as HOME.
inline bool hasHome(const ProcessEntry& process, const std::string& home) {
    return process.environment.find("HOME=" + home + '\0') != std::string::npos;
}

struct ThreadEntry {
    std::string id;    // the thread's id, as /proc/self/task names it
    std::string name;  // as the kernel keeps it (15 bytes at most)
};

// This process's threads. One that ends while the list is read is left out: its name is gone.
// A thread that was joined may still be listed for a moment, so a check that one is gone waits.
inline std::vector<ThreadEntry> threadTable() {
    std::vector<ThreadEntry> out;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        if (std::getline(comm, name)) out.push_back({it->path().filename().string(), std::move(name)});
    }
    return out;
}

// How many of this process's threads bear `name`.
inline std::size_t threadsNamed(std::string_view name) {
    std::size_t count = 0;
    for (const auto& thread : threadTable()) count += thread.name == name ? 1 : 0;
    return count;
}

// True when the process has ended within `ms` (or was gone already).
inline bool endsWithin(pid_t pid, int ms) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, ms) == 1;
    ::close(fd);
    return ended;
}

}  // namespace wendro::testsupport
