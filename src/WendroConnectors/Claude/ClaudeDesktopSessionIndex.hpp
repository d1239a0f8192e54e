#pragma once

// The Claude desktop app's records of its sessions (<root>/<level>/<account>/local_*.json): which
// Claude Code sessions it knows, which the user archived there, and which account folders exist.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

struct ClaudeDesktopSessionIndex {
    struct Record {
        std::string stamp;  // modification time and size: the file is read again when it changes
        std::optional<std::string> sessionID;
        bool isArchived = false;
        bool operator==(const Record&) const = default;
    };
    // Record file path to its last reading; owned by the caller, replaced by each successful pass.
    using Cache = std::map<std::string, Record>;

    std::map<std::string, std::string> recorded;  // session id to its account folder
    std::set<std::string> archived;
    std::set<std::string> accounts;

    bool operator==(const ClaudeDesktopSessionIndex&) const = default;

    // None when a folder it needs cannot be listed or a record cannot be read; the cache is then kept.
    static std::optional<ClaudeDesktopSessionIndex> scan(const std::vector<std::string>& roots, Cache& cache);
    static std::optional<Record> readRecord(const std::string& file, const Record* cached);
    // Ids of the transcripts one folder below projects; none when a folder cannot be listed.
    static std::optional<std::set<std::string>> transcriptSessionIDs(const std::string& projectsFolder);
};

}  // namespace wendro
