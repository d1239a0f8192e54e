#pragma once

// What the daemon's runs leave running. Each run's mark (see PlatformProcess::setRunMark) is
// recorded in the data folder with the machine's boot before anything starts, so the next start
// ends what a killed run left, however it escaped its group; the stop ends the rest, the marked
// orphans the daemon adopted as a subreaper included. Only processes that carry a recorded mark
// are ever signalled: a stranger's reused id is not, and neither is what the user started from a
// terminal or a service of theirs that git started (neither carries the mark).

#include <cstddef>
#include <functional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace wendro {

class DaemonLeftovers {
public:
    explicit DaemonLeftovers(std::string recordFile) : record_(std::move(recordFile)) {}

    // Makes this run's mark and gives it to every child from now on; before any thread, since
    // children get the environment. Touches no disk.
    void beginRun();
    // Ends what the recorded runs of this boot left, then records this run's mark (with any
    // earlier one whose processes could not be ended), synced. Blocks on the disk: it runs off
    // the main context, and no child may start before it returned.
    void recordRun();
    // Whether an earlier run of this boot is on record (killed, or it left processes running).
    bool earlierRunOnRecord() const;
    // Signals every process carrying a recorded mark, orphans adopted included; how many there were.
    std::size_t signal(int sig) const;
    // The same, but leaves the children the daemon started to their owners, who are stopping them.
    std::size_t signalStrays(int sig) const;
    bool anyLeft() const;
    // After a stop that left nothing: the record goes.
    void endRun() const;

private:
    std::function<bool(pid_t)> ours() const;

    std::string record_;
    std::string mark_;
    std::vector<std::string> marks_;  // this run's and the earlier ones still running, once recorded
};

}  // namespace wendro
