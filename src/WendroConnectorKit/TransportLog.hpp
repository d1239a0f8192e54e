#pragma once

#include <functional>
#include <string_view>

namespace wendro::transportlog {

// The transports' one way to log, in the host's line format on standard error.
enum class Level { debug, info, note, warn, error, fault };
void write(std::string_view area, Level level, std::string_view message);

// Tests capture the lines here instead of standard error; an empty function restores standard error.
void setSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace wendro::transportlog
