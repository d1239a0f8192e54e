#include "WendroConnectors/Claude/ClaudeDesktopResume.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

namespace wendro::ClaudeDesktopResume {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view taskPrefix = "claude:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The entries of a folder; none when it cannot be listed.
std::vector<fs::path> entriesOf(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return entries;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        entries.push_back(it->path());
    }
    return entries;
}

}  // namespace

std::optional<std::string> sessionID(std::string_view taskId) {
    if (!taskId.starts_with(taskPrefix)) return std::nullopt;
    const std::string_view rest = taskId.substr(taskPrefix.size());
    if (!RandomID::isUUID(rest)) return std::nullopt;
    return std::string(rest);
}

std::optional<std::string> resumeURL(const TaskRecord& task) {
    if (task.source != TaskSource::claude) return std::nullopt;
    auto session = sessionID(task.id);
    if (!session) return std::nullopt;
    // A UUID needs no percent-encoding in a query value.
    return "claude://resume?session=" + *session;
}

bool hasDesktopRecord(std::string_view taskId, const fs::path& sessionsRoot) {
    auto session = sessionID(taskId);
    if (!session) return false;
    const std::string fileName = "local_" + *session + ".json";
    std::error_code error;
    for (const fs::path& first : entriesOf(sessionsRoot)) {
        for (const fs::path& second : entriesOf(first)) {
            if (fs::exists(second / fileName, error)) return true;
        }
    }
    return false;
}

std::optional<Version> parseVersion(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && !isDigit(text[start])) ++start;
    if (start == text.size()) return std::nullopt;
    text.remove_prefix(start);

    std::vector<long long> values;
    for (int part = 0; part < 3; ++part) {
        const std::size_t dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        std::size_t digits = 0;
        while (digits < piece.size() && isDigit(piece[digits])) ++digits;
        long long value = 0;
        if (digits == 0) break;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + digits, value);
        if (error != std::errc() || end != piece.data() + digits) break;
        values.push_back(value);
        if (digits < piece.size() || dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (values.empty()) return std::nullopt;
    Version version{0, 0, 0};
    for (std::size_t i = 0; i < values.size(); ++i) version[i] = values[i];
    return version;
}

bool supportsResume(std::string_view desktopVersion) {
    const auto given = parseVersion(desktopVersion);
    const auto minimum = parseVersion(minimumDesktopVersion);
    if (!given || !minimum) return false;
    return *given >= *minimum;
}

fs::path defaultSessionsRoot() {
    return fs::path(PlatformPath::homeDirectory()) / "Library/Application Support/Claude/claude-code-sessions";
}

}  // namespace wendro::ClaudeDesktopResume
