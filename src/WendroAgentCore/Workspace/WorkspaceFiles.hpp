#pragma once

// The file-system work the phone asks for over the workspace channel, and the routines the rest of
// the workspace shares. The phone addresses the whole file system by absolute paths; the arming
// window and the sealed channel guard these calls and the system's permissions decide. Every
// operation blocks: callers run it on the workspace executor.

#include "WendroProtocol/WorkspaceRecords.hpp"
#include "WendroProtocol/WorkspaceRequest.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <sys/stat.h>

namespace wendro {

struct FileStatus {
    std::uint32_t mode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeMs = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t linkCount = 0;
    std::uint32_t owner = 0;

    explicit FileStatus(const struct stat& st);
    FileStatus() = default;
};

class WorkspaceFiles {
public:
    static constexpr std::size_t maxWriteBytes = 1'000'000;
    static constexpr std::size_t maxListedEntries = 5'000;

    // Moves an absolute path to the desktop trash; may throw.
    using Trasher = std::function<void(const std::string& path)>;

    explicit WorkspaceFiles(Trasher trasher = {}) : trasher_(std::move(trasher)) {}

    // The normalised absolute form, purely textual ("." dropped, ".." climbs but never above "/",
    // repeated slashes collapsed); `invalid` for an empty, relative or NUL-carrying path.
    static std::string resolve(std::string_view path);
    // Throws the errno failure, or `notDirectory` when the path is something else.
    static void requireDirectory(const std::string& path);
    static std::optional<WorkspaceFailure> workspaceFailure(int error);
    // workspaceFailure(error), else `failed` with "errno <n>".
    static WorkspaceFailure errnoFailure(int error);
    // Any error as a workspace failure.
    static WorkspaceFailure workspaceFailure(const std::exception& error);

    WorkspaceListing list(std::string_view path, bool hidden) const;
    std::pair<UniqueFd, WorkspaceFileHeader> openForReading(std::string_view path) const;
    // Replaces the file atomically, keeping a link and the target's permission bits; with `expect`,
    // only when the file still has that stamp (else `conflict` with the current one).
    WorkspaceFileStamp write(std::string_view path, std::string_view data, std::optional<WorkspaceFileStamp> expect) const;
    void create(std::string_view path) const;
    void makeDirectory(std::string_view path) const;
    // Never replaces an existing other file.
    void rename(std::string_view from, std::string_view to) const;
    void trash(std::string_view path) const;

    // True when the upload now lies at `to`; false when that name is taken (never replaced).
    static bool landUpload(const std::string& from, const std::string& to);
    static void removeTemporaryFile(const std::string& path);

private:
    Trasher trasher_;
};

}  // namespace wendro
