#include "WendroConnectorKit/TransportLog.hpp"

#include <cstdio>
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

void write(std::string_view area, Level level, std::string_view message) {
    static constexpr const char* names[] = {"DEBUG", "INFO", "NOTE", "WARN", "ERROR", "FAULT"};
    std::string line = "[wendro.agent:";
    line += area;
    line += "] ";
    line += names[static_cast<int>(level)];
    line += ": ";
    line += message;
    line += '\n';
    {
        std::lock_guard lock(sinkMutex);
        if (sink()) {
            sink()(line);
            return;
        }
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace wendro::transportlog
