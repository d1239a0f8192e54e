#pragma once

// Helpers and limits shared by the connectors' session readers.

#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/TaskRecord.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct SessionFormatting {
    static constexpr std::chrono::seconds recentWindow{604'800};
    static constexpr std::chrono::seconds oneDay{86'400};
    static constexpr std::size_t shortTextLimit = 80;
    static constexpr std::size_t mediumTextLimit = 500;
    static constexpr std::size_t longTextLimit = 2'000;

    // The last path component after dropping one trailing "/" ("/" gives the empty text).
    static std::string projectName(std::string_view path);
    // Trimmed, then cut to `limit` user-perceived characters; no ellipsis.
    static std::string clipped(std::string_view text, std::size_t limit);
    // The title of a phone prompt's run: its words joined by single spaces, clipped to 80
    // characters; else the project name; else `placeholder`.
    static std::string promptTitle(std::string_view prompt, std::string_view projectPath, std::string_view placeholder);
    // An outside store's time in milliseconds since 1970, and the same as task-record text
    // (UTC, whole seconds).
    static std::chrono::system_clock::time_point timeOfMilliseconds(std::int64_t milliseconds);
    static std::string timestampOfMilliseconds(std::int64_t milliseconds);
    // One project per non-empty project path, last used at its newest update, newest first.
    static std::vector<Project> projects(const std::vector<TaskRecord>& tasks, const std::string& agentId);
};

}  // namespace wendro
