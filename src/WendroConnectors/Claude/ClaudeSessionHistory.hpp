#pragma once

// What the connector learns about sessions from Claude Code's transcripts without reading them
// whole (recent sessions, turn endings, titles, answered tool uses, models), and the model
// families and effort levels of the installed Claude Code. Everything here blocks on files or a
// child process: callers run it on the blocking pool.

#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendro {

struct ModelOption;

// Where a session's title came from; a higher one may replace a lower one.
enum class ClaudeTitleSource { placeholder = 0, prompt = 1, generated = 2, named = 3 };
std::optional<ClaudeTitleSource> claudeTitleSourceFromRawValue(int raw);

struct ClaudeModelFamily {
    std::string_view id;
    std::string_view displayName;
    bool offersEfforts;
};

namespace ClaudeSessionHistory {

using Time = std::chrono::system_clock::time_point;

inline constexpr std::array<ClaudeModelFamily, 4> modelFamilies = {{
    {"fable", "Fable", true},
    {"opus", "Opus", true},
    {"sonnet", "Sonnet", true},
    {"haiku", "Haiku", false},
}};
inline constexpr std::array<std::string_view, 2> sdkEntrypoints = {"sdk-py", "sdk-ts"};
inline constexpr std::size_t headBytes = 65'536;
inline constexpr std::size_t tailBytes = 262'144;
inline constexpr std::size_t maxEffortLevels = 8;
inline constexpr std::size_t titleLimit = 80;

struct Entry {
    std::string sessionID;
    std::string projectPath;
    std::optional<std::string> title;
    ClaudeTitleSource titleSource = ClaudeTitleSource::placeholder;
    std::optional<std::string> lastMessage;
    // The last answer was an API error Claude Code wrote in place of one: its "error" type.
    std::optional<std::string> apiError;
    std::optional<std::string> model;
    Time startedAt;
    Time updatedAt;
    bool operator==(const Entry&) const = default;
};

struct TurnEnding {
    enum class Kind { interrupted, completed };
    Kind kind;
    Time at;
    bool operator==(const TurnEnding&) const = default;
};

struct ModelMatch {
    std::string family;
    std::optional<std::vector<int>> version;
    bool operator==(const ModelMatch&) const = default;
};

// The recent transcripts under the projects folder, newest first.
std::vector<Entry> scan(const std::string& projectsFolder, int limit, Time now, std::chrono::seconds maxAge);
std::optional<Entry> scanFile(const std::string& file, std::uint64_t size, Time modified);
std::optional<Entry> scanLines(std::string_view head, std::string_view tail, Time modified, bool headIsWholeFile,
                               const std::string& sessionID);
std::optional<std::string> promptText(const JSONValue& line);
// Split at "\n"; the cut first and last pieces dropped when asked; empty pieces dropped.
std::vector<std::string_view> dataLines(std::string_view bytes, bool dropFirst, bool dropLast);
// The string value after the first (or last) "key":" in the text, without parsing the line.
std::optional<std::string> jsonStringValue(std::string_view bytes, std::string_view key, bool fromEnd);
// ISO 8601 with, else without, fractional seconds.
std::optional<Time> parseTimestamp(const JSONValue* value);

std::optional<TurnEnding> turnEnding(const std::string& path);
std::optional<std::pair<std::string, ClaudeTitleSource>> tailTitle(const std::string& path);
bool hasToolResult(const std::string& toolUseID, const std::string& path);
std::optional<std::string> lastModel(const std::string& path, std::uint64_t bytes);

// The family a model id belongs to, with the short number parts as its version.
std::optional<ModelMatch> modelFamily(std::string_view modelID);
std::optional<ModelOption> option(std::string_view id, const std::vector<ModelOption>& options);
// The levels in the parenthesised list of the "--effort <level>" entry of a help text.
std::optional<std::vector<std::string>> parseEffortLevels(std::string_view helpText);
// Runs `<executable> --help`; a claude that hangs is stopped after 3 seconds, and `overran` (when
// given) says so.
std::optional<std::vector<std::string>> probeEffortLevels(const std::optional<std::string>& executablePath,
                                                          bool* overran = nullptr);

}  // namespace ClaudeSessionHistory

}  // namespace wendro
