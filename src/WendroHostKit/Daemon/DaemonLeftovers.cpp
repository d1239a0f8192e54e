#include "WendroHostKit/Daemon/DaemonLeftovers.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/ProcessLeftovers.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::daemon); }

struct RunsRecord {
    std::string bootId;
    std::vector<std::string> marks{};

    void toJSON(Encoder& e) const {
        e.field("bootId", bootId);
        e.field("marks", marks);
    }
    static RunsRecord fromJSON(const Decoder& d) {
        RunsRecord r;
        d.required("bootId", r.bootId);
        d.required("marks", r.marks);
        return r;
    }
};

constexpr std::chrono::seconds killWait{2};
// Runs whose processes are still looked for; the oldest beyond are given up.
constexpr std::size_t maxRecordedRuns = 16;
constexpr std::size_t markBytes = 16;
// Larger than any record a daemon writes: a boot id and maxRecordedRuns marks, with room to spare.
constexpr std::size_t maxRecordSize = 4096;

bool isMark(const std::string& mark) {
    return mark.size() == 2 * markBytes &&
           std::all_of(mark.begin(), mark.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The marks of this boot's earlier runs, or why the record is not one a daemon wrote: acted on,
// it ends processes, so an empty mark (matching every process whose variable is empty) or a
// record no daemon writes ends nothing.
std::vector<std::string> recordedMarks(const std::string& file, const std::string& boot) {
    const auto read = AtomicFile::readOwn(file, maxRecordSize);
    if (read.error == ENOENT) return {};
    auto refuse = [&](const std::string& why) {
        log().warning("不照 ", logPublic(file), " 结束进程：", logPublic(why));
        return std::vector<std::string>{};
    };
    if (read.owner) return refuse("它属于另一个用户（uid " + std::to_string(*read.owner) + "）");
    if (read.error == ELOOP) return refuse("它是一个符号链接");
    if (!read.bytes) return refuse("它大于 wendro 写的记录，或读不了");
    RunsRecord record;
    try {
        record = ProtocolJSON::decode<RunsRecord>(*read.bytes);
    } catch (const std::exception&) {
        return refuse("它不是 wendro 写的记录");
    }
    // After a reboot nothing of theirs runs.
    if (boot.empty() || record.bootId != boot) return {};
    if (record.marks.size() > maxRecordedRuns) return refuse("它记着的运行比 wendro 记的多");
    if (!std::all_of(record.marks.begin(), record.marks.end(), isMark)) return refuse("它有一个不是 wendro 写的标记");
    return std::move(record.marks);
}

}  // namespace

void DaemonLeftovers::beginRun() {
    mark_ = RandomID::hex(markBytes);
    marks_ = {mark_};
    ::setenv(std::string(PlatformProcess::runMarkVariable).c_str(), mark_.c_str(), 1);
    PlatformProcess::setRunMark(mark_);
}

void DaemonLeftovers::recordRun() {
    const std::string boot = ProcessLeftovers::bootId().value_or("");
    std::vector<std::string> earlier = recordedMarks(record_, boot);
    std::erase(earlier, mark_);
    if (!earlier.empty()) {
        if (const std::size_t ended = ProcessLeftovers::signalCarrying(earlier, SIGKILL); ended > 0)
            log().notice("结束了上次运行留下的 ", logPublic(static_cast<std::int64_t>(ended)), " 个进程");
        const auto deadline = std::chrono::steady_clock::now() + killWait;
        while (!ProcessLeftovers::carrying(earlier).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A mark stays on record while something that carries it still runs.
        std::erase_if(earlier, [](const std::string& mark) { return ProcessLeftovers::carrying({mark}).empty(); });
    }
    if (earlier.size() >= maxRecordedRuns) {
        log().warning("不再找上次之前 ", logPublic(static_cast<std::int64_t>(earlier.size() + 1 - maxRecordedRuns)),
                      " 次运行留下的进程");
        earlier.erase(earlier.begin(), earlier.end() - (maxRecordedRuns - 1));
    }
    marks_ = std::move(earlier);
    marks_.push_back(mark_);
    try {
        AtomicFile::write(record_, ProtocolJSON::encode(RunsRecord{boot, marks_}));
    } catch (const std::exception& error) {
        log().error("写 ", logPublic(record_), " 失败：", logPublic(error.what()));
    }
}

bool DaemonLeftovers::earlierRunOnRecord() const {
    const std::string boot = ProcessLeftovers::bootId().value_or("");
    auto earlier = recordedMarks(record_, boot);
    std::erase(earlier, mark_);
    return !earlier.empty();
}

std::size_t DaemonLeftovers::signal(int sig) const {
    return PlatformProcess::signalOrphans(sig, ours()) + ProcessLeftovers::signalCarrying(marks_, sig);
}

std::size_t DaemonLeftovers::signalStrays(int sig) const {
    return PlatformProcess::signalOrphans(sig, ours()) +
           ProcessLeftovers::signalCarrying(marks_, sig, PlatformProcess::isOwnChild);
}

bool DaemonLeftovers::anyLeft() const {
    PlatformProcess::reapOrphans();
    return PlatformProcess::signalOrphans(0, ours()) > 0 || !ProcessLeftovers::carrying(marks_).empty();
}

std::function<bool(pid_t)> DaemonLeftovers::ours() const {
    // An orphan without a mark was daemonised by the user (from a terminal, or a service such as
    // gpg-agent that git started for them): theirs, not the run's.
    return [this](pid_t pid) { return ProcessLeftovers::carries(pid, marks_); };
}

void DaemonLeftovers::endRun() const {
    if (anyLeft()) return;
    ::unlink(record_.c_str());
}

}  // namespace wendro
