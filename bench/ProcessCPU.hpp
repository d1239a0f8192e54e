#pragma once

// The user and system CPU time a process or a thread has used so far, from its stat file in /proc
// (or, for the calling thread, from its clock).

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <time.h>
#include <unistd.h>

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

// The time one thread has run so far by the scheduler's count, to the nanosecond
// (/proc/<pid>/task/<tid>/schedstat); 0 once it is gone.
inline double taskRunSeconds(pid_t pid, pid_t tid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    double nanoseconds = 0;
    stat >> nanoseconds;
    return nanoseconds / 1e9;
}

// Each live thread of a process: its name and its run time so far.
struct ThreadTime {
    std::string name;
    double seconds = 0;
};
inline std::map<pid_t, ThreadTime> threadTimes(pid_t pid) {
    std::map<pid_t, ThreadTime> out;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const auto tid = static_cast<pid_t>(std::stoi(task.path().filename().string()));
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out[tid] = ThreadTime{name, taskRunSeconds(pid, tid)};
    }
    return out;
}

// The thread of `after` that ran longest since `before` (threads in both), and that time.
inline std::pair<std::string, double> busiestThread(const std::map<pid_t, ThreadTime>& before,
                                                    const std::map<pid_t, ThreadTime>& after) {
    std::pair<std::string, double> busiest{"", 0};
    for (const auto& [tid, time] : after) {
        auto earlier = before.find(tid);
        if (earlier == before.end()) continue;
        const double ran = time.seconds - earlier->second.seconds;
        if (ran > busiest.second) busiest = {time.name, ran};
    }
    return busiest;
}

// The load average of the last minute.
inline double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

// The middle one of `values` (the upper of the two middle ones), 0 for none.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The calling thread's CPU time, to the nanosecond.
inline double threadCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace wendro::bench
