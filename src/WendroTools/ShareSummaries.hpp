#pragma once

// The one line that tells an agent (English, MCP server) or a person (Chinese, command line)
// what went to the phone: the title and short details (kind, length, size, where a preview is
// served from, when the share expires). Pure functions of the artifact and the caller's `now`.

#include "WendroProtocol/Artifact.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace wendro::ShareSummaries {

using Time = std::chrono::system_clock::time_point;

std::vector<std::string> summaryDetails(const Artifact& artifact, bool english, Time now);
std::string summaryLine(const Artifact& artifact, bool english, Time now);
std::string formatDuration(double seconds);
std::string formatByteSize(std::int64_t bytes, bool english);
std::optional<std::string> expiryPhrase(const std::string& expiresAt, bool english, Time now);
// The command line's texts. The confirmation ends with the new share's id; `stopsAnyShare`: this
// host's `wendro stop` takes it (where previews are offered it stops previews only).
std::string shareConfirmation(const Artifact& artifact, Time now, bool stopsAnyShare);
std::string listLine(const Artifact& artifact, Time now);

}  // namespace wendro::ShareSummaries
