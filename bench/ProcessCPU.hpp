#pragma once

// The user and system CPU time a process or a thread has used so far, from its stat file in /proc
// (or, for the calling thread, from its clock).

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace wendro::bench {

// Of a stat file of /proc: a process's (/proc/<pid>/stat) or one thread's (/proc/self/task/<tid>/stat).
inline double statCPUSeconds(const std::string& statPath) {
    std::ifstream stat(statPath);
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double processCPUSeconds(pid_t pid) { return statCPUSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// The calling thread's CPU time, to the nanosecond.
inline double threadCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace wendro::bench
