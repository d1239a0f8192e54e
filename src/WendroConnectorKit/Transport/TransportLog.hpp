#pragma once

#include "WendroConnectorKit/Platform/PlatformLogger.hpp"

#include <functional>
#include <string_view>

namespace wendro::transportlog {

// The transports log through the area loggers; tests can capture the finished lines instead.
enum class Level { debug, info, note, warn, error, fault };
void write(LogArea area, Level level, std::string_view message);
void write(LogArea area, Level level, const LogMessage& message);

// While set, lines go to `sink` instead of standard error; an empty function restores standard error.
void setSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace wendro::transportlog
