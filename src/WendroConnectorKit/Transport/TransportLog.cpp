#include "WendroConnectorKit/Transport/TransportLog.hpp"

#include <mutex>
#include <string>

namespace wendro::transportlog {

namespace {
std::mutex sinkMutex;
std::function<void(std::string_view)>& sink() {
    static std::function<void(std::string_view)> s;
    return s;
}
}  // namespace

void setSinkForTesting(std::function<void(std::string_view line)> newSink) {
    std::lock_guard lock(sinkMutex);
    sink() = std::move(newSink);
}

void write(LogArea area, Level level, std::string_view message) {
    // The transports' own texts with public values only.
    write(area, level, LogMessage(logPublic(message)));
}

void write(LogArea area, Level level, const LogMessage& text) {
    static constexpr std::string_view names[] = {"DEBUG", "INFO", "NOTE", "WARN", "ERROR", "FAULT"};
    const PlatformLogger& log = logger(area);
    auto levelName = names[static_cast<int>(level)];
    {
        std::lock_guard lock(sinkMutex);
        if (sink()) {
            sink()(log.line(levelName, text));
            return;
        }
    }
    log.write(levelName, text);
}

}  // namespace wendro::transportlog
