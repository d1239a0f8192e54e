#pragma once

// Pi's session files, read only: one JSON-lines file per session below
// ~/.pi/agent/sessions/<folder>/, named "..._<session id>.jsonl". The first line is the header
// (id, cwd, timestamp); every later object line is an entry of the session tree, linked by
// "parentId". The same message objects travel in pi's JSON event stream.
//
// Nothing here reports malformed data except by absence; callers turn absence into their own
// messages. Pi may be appending while a file is read: a half-written last line is skipped.

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectors/Pi/PiPaths.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace wendro {

using PiTime = std::chrono::system_clock::time_point;

struct PiMessage {
    enum class Role { user, assistant, toolResult, bashExecution, other };
    struct ImageBlock {
        std::string data;  // base64 as written
        std::string mimeType;
        bool operator==(const ImageBlock&) const = default;
    };

    Role role = Role::other;
    std::string text;                    // the text parts joined by "\n"
    std::vector<std::string> toolCalls;  // assistant messages only, one line per call
    std::optional<std::string> stopReason;
    std::optional<PiTime> timestamp;
    std::optional<std::string> command;   // the shell command of a bash execution
    std::vector<ImageBlock> imageBlocks;  // user messages only

    bool operator==(const PiMessage&) const = default;

    // None without a string "role".
    static std::optional<PiMessage> parse(const JSONValue& object);
    // "bash: ls -la", "read src/main.c", or the name alone.
    static std::string toolCallSummary(std::string_view name, const JSONValue* arguments);
};

struct PiSessionFile {
    struct Header {
        std::string id;
        std::string cwd;
        std::optional<PiTime> timestamp;
        bool operator==(const Header&) const = default;

        static std::optional<Header> parse(std::string_view line);
    };

    struct Entry {
        struct SessionInfo {
            std::optional<std::string> name;
            bool operator==(const SessionInfo&) const = default;
        };
        struct Other {
            bool operator==(const Other&) const = default;
        };
        using Kind = std::variant<PiMessage, SessionInfo, Other>;

        std::optional<std::string> id;
        std::optional<std::string> parentId;
        std::optional<PiTime> timestamp;
        Kind kind = Other{};

        const PiMessage* message() const { return std::get_if<PiMessage>(&kind); }
        bool operator==(const Entry&) const = default;

        static Entry parse(const JSONValue& object);
    };

    Header header;
    std::vector<Entry> entries;

    // The header reader reads at most this much of a file.
    static constexpr std::size_t headerReadLimit = 65'536;

    // None for an empty or "/"-holding id, or when no subfolder of the sessions folder holds a
    // name ending in "_<id>.jsonl".
    static std::optional<std::string> fileURL(std::string_view sessionID, const std::string& sessionsDirectory);
    // The very first line of the file, read without loading the rest.
    static std::optional<Header> readHeader(const std::string& path);
    // None when the first non-empty line is no header.
    static std::optional<PiSessionFile> parse(std::string_view bytes);
    // ISO-8601 text (with or without a fraction) or seconds (milliseconds above 1e11) since 1970.
    static std::optional<PiTime> parseTimestamp(const JSONValue* value);
    // The path from the root to the newest entry that has an id.
    static std::vector<Entry> activeBranch(const std::vector<Entry>& entries);
};

struct PiSessionSummary {
    enum class Tail { completed, failed, aborted, open, empty };

    std::string sessionID;
    std::string cwd;
    std::optional<std::string> title;
    std::optional<std::string> lastAssistantText;
    Tail tail = Tail::empty;
    std::optional<PiTime> startedAt;
    std::optional<PiTime> lastActivity;

    bool operator==(const PiSessionSummary&) const = default;

    explicit PiSessionSummary(const PiSessionFile& file);
};

class PiSessionReader {
public:
    struct FileInfo {
        std::string url;
        PiTime modifiedAt;
        std::int64_t size = 0;
        bool operator==(const FileInfo&) const = default;
    };

    static constexpr std::size_t maxFiles = 200;

    PiSessionReader(PiPaths paths, std::function<PiTime()> now) : paths_(std::move(paths)), now_(std::move(now)) {}

    const PiPaths& paths() const { return paths_; }
    PiTime now() const { return now_(); }

    // The session files changed within seven days, newest first, at most 200. Throws
    // SessionSourceUnavailable "未找到 Pi 会话目录：<path>" when the sessions folder is missing.
    std::vector<FileInfo> recentFiles() const;

private:
    PiPaths paths_;
    std::function<PiTime()> now_;
};

}  // namespace wendro
