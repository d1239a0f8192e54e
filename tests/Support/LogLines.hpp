#pragma once

// Captured log output without the time at the start of each line, for tests that compare lines.

#include <regex>
#include <string>

namespace wendro::testsupport {

// "2026-12-21T09:05:02Z [wendro.agent:taskstore] WARN: …" becomes "[wendro.agent:taskstore] WARN: …".
inline std::string withoutLogTimes(const std::string& text) {
    static const std::regex stamp(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (\[wendro\.agent:))");
    return std::regex_replace(text, stamp, "$1$2");
}

}  // namespace wendro::testsupport
