#include "WendroHostKit/Daemon/DaemonLeftovers.hpp"

#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/ProcessLeftovers.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

}  // namespace

void DaemonLeftovers::beginRun() {
    const std::string boot = ProcessLeftovers::bootId().value_or("");
    std::vector<std::string> earlier;
    if (auto bytes = AtomicFile::read(record_)) {
        try {
            auto record = ProtocolJSON::decode<RunsRecord>(*bytes);
            // After a reboot nothing of theirs runs.
            if (!boot.empty() && record.bootId == boot) earlier = std::move(record.marks);
        } catch (...) {
        }
    }
    if (!earlier.empty()) {
        if (const std::size_t ended = ProcessLeftovers::signalCarrying(earlier, SIGKILL); ended > 0)
            log().notice("结束了上次运行留下的 ", logPublic(static_cast<std::int64_t>(ended)), " 个进程");
        const auto deadline = std::chrono::steady_clock::now() + killWait;
        while (!ProcessLeftovers::carrying(earlier).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A mark stays on record while something that carries it still runs.
        std::erase_if(earlier, [](const std::string& mark) { return ProcessLeftovers::carrying({mark}).empty(); });
    }
    marks_ = std::move(earlier);
    const std::string mark = RandomID::hex(16);
    marks_.push_back(mark);
    try {
        AtomicFile::write(record_, ProtocolJSON::encode(RunsRecord{boot, marks_}));
    } catch (const std::exception& error) {
        log().error("写 ", logPublic(record_), " 失败：", logPublic(error.what()));
    }
    // Before any thread: children started with the inherited environment carry it too.
    ::setenv(std::string(PlatformProcess::runMarkVariable).c_str(), mark.c_str(), 1);
    PlatformProcess::setRunMark(mark);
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
