#pragma once

// How a Claude Code task started from the phone can be reopened in the Claude desktop app: its
// resume deep link, whether the desktop app already keeps a record of the session, and which
// desktop versions understand the link. Pure functions; unreadable folders and malformed ids or
// versions give none or false, never an error. Safe on any thread.

#include "WendroProtocol/TaskRecord.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wendro::ClaudeDesktopResume {

inline constexpr std::string_view minimumDesktopVersion = "1.1.9669";
inline constexpr std::string_view desktopBundleIdentifier = "com.anthropic.claudefordesktop";

using Version = std::array<long long, 3>;  // major, minor, patch

// The session id of a "claude:<uuid>" task id, as written (letter case kept).
std::optional<std::string> sessionID(std::string_view taskId);

// "claude://resume?session=<id>" for a Claude Code task with a session id.
std::optional<std::string> resumeURL(const TaskRecord& task);

// Whether "local_<session id>.json" lies exactly two folder levels below the root.
bool hasDesktopRecord(std::string_view taskId, const std::filesystem::path& sessionsRoot);

// Up to three dotted numbers after the first digit ("Claude 1.2" is 1.2.0; "2.0rc1.7" is 2.0.0).
std::optional<Version> parseVersion(std::string_view text);

// At least minimumDesktopVersion.
bool supportsResume(std::string_view desktopVersion);

// The desktop app's record folder under the user's home (a macOS location; nothing lives there
// on Linux).
std::filesystem::path defaultSessionsRoot();

}  // namespace wendro::ClaudeDesktopResume
