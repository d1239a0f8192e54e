#pragma once

// What the daemon's runs leave running. Each run's mark (see PlatformProcess::setRunMark) is
// recorded in the data folder with the machine's boot before anything starts, so the next start
// ends what a killed run left, however it escaped its group; the stop ends the rest, orphans the
// daemon adopted as a subreaper included. Only processes that carry a recorded mark of this boot
// are ever signalled at a start: a stranger's reused id is not.

#include <cstddef>
#include <string>
#include <vector>

namespace wendro {

class DaemonLeftovers {
public:
    explicit DaemonLeftovers(std::string recordFile) : record_(std::move(recordFile)) {}

    // Ends what the recorded runs of this boot left, then records this run's mark (with any
    // earlier one whose processes could not be ended) and gives it to every child from now on.
    void beginRun();
    // Signals every orphan adopted and every process carrying a recorded mark; how many there were.
    std::size_t signal(int sig) const;
    // The same, but leaves the children the daemon started to their owners, who are stopping them.
    std::size_t signalStrays(int sig) const;
    bool anyLeft() const;
    // After a stop that left nothing: the record goes.
    void endRun() const;

private:
    std::string record_;
    std::vector<std::string> marks_;
};

}  // namespace wendro
