#include "WendroAgentCore/Workspace/WorkspaceFiles.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "pty-exec/PtyExec.hpp"
#include "WendroConnectorKit/Platform/MediaType.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Platform/WholeWrite.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace wendro {

namespace {

using Code = WorkspaceFailure::Code;

[[noreturn]] void failErrno(int error) { throw WorkspaceFiles::errnoFailure(error); }

std::int64_t millisecondsOf(const struct timespec& t) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    std::int64_t ms = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), std::int64_t{1000}, &ms)) return t.tv_sec < 0 ? min : max;
    std::int64_t out = 0;
    if (__builtin_add_overflow(ms, static_cast<std::int64_t>(t.tv_nsec / 1'000'000), &out)) return t.tv_nsec < 0 ? min : max;
    return out;
}

WorkspaceFileStamp stampOf(const struct stat& st) {
    return {millisecondsOf(st.st_mtim), static_cast<std::int64_t>(st.st_size)};
}

std::optional<std::string> realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

std::string childPath(const std::string& directory, const std::string& name) {
    return directory.ends_with('/') ? directory + name : directory + "/" + name;
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string extensionOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size()) return {};
    return path.substr(dot + 1);
}

WorkspaceEntry entryOf(const std::string& directory, const std::string& name, bool isHidden) {
    WorkspaceEntry entry;
    entry.name = name;
    if (isHidden) entry.hidden = true;
    const std::string full = childPath(directory, name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return entry;
    entry.mtimeMs = millisecondsOf(st.st_mtim);
    if (S_ISLNK(st.st_mode)) {
        entry.link = true;
        struct stat target {};
        if (::stat(full.c_str(), &target) != 0) return entry;
        st = target;
        entry.mtimeMs = millisecondsOf(st.st_mtim);
    }
    if (S_ISDIR(st.st_mode)) {
        entry.kind = WorkspaceEntry::Kind::dir;
    } else if (S_ISREG(st.st_mode)) {
        entry.kind = WorkspaceEntry::Kind::file;
        entry.size = st.st_size;
    }
    return entry;
}

}  // namespace

FileStatus::FileStatus(const struct stat& st)
    : mode(st.st_mode), size(st.st_size), mtimeMs(millisecondsOf(st.st_mtim)), device(st.st_dev), inode(st.st_ino),
      linkCount(st.st_nlink), owner(st.st_uid) {}

std::string WorkspaceFiles::resolve(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos || path.front() != '/') throw WorkspaceFailure(Code::invalid);
    std::vector<std::string_view> stack;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        if (piece == "..") {
            if (!stack.empty()) stack.pop_back();
        } else if (!piece.empty() && piece != ".") {
            stack.push_back(piece);
        }
        start = end + 1;
    }
    if (stack.empty()) return "/";
    std::string out;
    for (auto piece : stack) {
        out += '/';
        out += piece;
    }
    return out;
}

void WorkspaceFiles::requireDirectory(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) failErrno(errno);
    if (!S_ISDIR(st.st_mode)) throw WorkspaceFailure(Code::notDirectory);
}

std::optional<WorkspaceFailure> WorkspaceFiles::workspaceFailure(int error) {
    switch (error) {
    case EPERM:
    case EACCES:
    case EROFS: return WorkspaceFailure(Code::denied);
    case ENOENT: return WorkspaceFailure(Code::notFound);
    case EEXIST:
    case ENOTEMPTY: return WorkspaceFailure(Code::exists);
    case ENOTDIR: return WorkspaceFailure(Code::notDirectory);
    case EINVAL:
    case ENAMETOOLONG: return WorkspaceFailure(Code::invalid);
    case EFBIG: return WorkspaceFailure(Code::tooLarge);
    case ENOSPC: return WorkspaceFailure(Code::failed, "no space");
    default: return std::nullopt;
    }
}

WorkspaceFailure WorkspaceFiles::errnoFailure(int error) {
    if (auto mapped = workspaceFailure(error)) return *mapped;
    return WorkspaceFailure(Code::failed, "errno " + std::to_string(error));
}

WorkspaceFailure WorkspaceFiles::workspaceFailure(const std::exception& error) {
    if (auto* failure = dynamic_cast<const WorkspaceFailure*>(&error)) return *failure;
    if (auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const int code = system->code().value();
        if (system->code().category() == std::generic_category() || system->code().category() == std::system_category()) {
            if (auto mapped = workspaceFailure(code)) return *mapped;
            return WorkspaceFailure(Code::failed, std::string(system->code().category().name()) + " " + std::to_string(code) +
                                                      " (errno " + std::to_string(code) + ")");
        }
    }
    return WorkspaceFailure(Code::failed, error.what());
}

WorkspaceListing WorkspaceFiles::list(std::string_view rawPath, bool hidden) const {
    const std::string path = resolve(rawPath);
    requireDirectory(path);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) failErrno(errno);
    std::vector<std::pair<std::string, bool>> names;  // name, decoded strictly
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string_view raw(entry->d_name);
        if (raw == "." || raw == "..") continue;
        std::string decoded = utf8Replacing(raw);
        const bool strict = decoded == raw;
        names.emplace_back(std::move(decoded), strict);
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) failErrno(readError);

    WorkspaceListing listing;
    listing.path = path;
    for (const auto& [name, strict] : names) {
        const bool isHidden = name.starts_with('.');
        if (isHidden && !hidden) continue;
        if (!strict) {
            WorkspaceEntry entry;
            entry.name = name;
            if (isHidden) entry.hidden = true;
            entry.undecodable = true;
            listing.entries.push_back(std::move(entry));
            continue;
        }
        listing.entries.push_back(entryOf(path, name, isHidden));
    }
    // Directories first, then by lower-cased name, then by the exact name.
    std::vector<std::pair<std::string, WorkspaceEntry>> keyed;
    keyed.reserve(listing.entries.size());
    for (auto& entry : listing.entries) keyed.emplace_back(UnicodeText::lowercased(entry.name), std::move(entry));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        const bool aDir = a.second.kind == WorkspaceEntry::Kind::dir, bDir = b.second.kind == WorkspaceEntry::Kind::dir;
        if (aDir != bDir) return aDir;
        if (auto order = UnicodeText::compare(a.first, b.first); order != 0) return order < 0;
        return UnicodeText::compare(a.second.name, b.second.name) < 0;
    });
    listing.entries.clear();
    for (auto& [key, entry] : keyed) listing.entries.push_back(std::move(entry));
    if (listing.entries.size() > maxListedEntries) {
        listing.entries.resize(maxListedEntries);
        listing.truncated = true;
    }
    return listing;
}

std::pair<UniqueFd, WorkspaceFileHeader> WorkspaceFiles::openForReading(std::string_view rawPath) const {
    const std::string path = resolve(rawPath);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) failErrno(errno);
    if (!S_ISREG(st.st_mode)) throw WorkspaceFailure(Code::invalid, "not a regular file");
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) failErrno(errno);
    if (::fstat(fd.get(), &st) != 0) failErrno(errno);
    // The path may have changed between the two looks.
    if (!S_ISREG(st.st_mode)) throw WorkspaceFailure(Code::invalid, "not a regular file");
    WorkspaceFileHeader header{static_cast<std::int64_t>(st.st_size), millisecondsOf(st.st_mtim), std::nullopt};
    if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    header.contentType = MediaType::contentType(extensionOf(realPath(path).value_or(path)));
    return {std::move(fd), header};
}

WorkspaceFileStamp WorkspaceFiles::write(std::string_view rawPath, std::string_view data,
                                         std::optional<WorkspaceFileStamp> expect) const {
    const std::string path = resolve(rawPath);
    if (data.size() > maxWriteBytes) throw WorkspaceFailure(Code::tooLarge);
    std::string target = path;
    std::optional<mode_t> keptMode;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) failErrno(errno);
        if (expect) throw WorkspaceFailure(Code::notFound);
    } else {
        if (S_ISLNK(st.st_mode)) {
            // The link stays; its target is replaced.
            if (::stat(path.c_str(), &st) != 0) failErrno(errno);
            auto resolved = realPath(path);
            if (!resolved) failErrno(errno);
            target = *resolved;
        }
        if (!S_ISREG(st.st_mode)) throw WorkspaceFailure(Code::invalid, "not a regular file");
        if (::access(target.c_str(), W_OK) != 0) failErrno(errno);
        keptMode = st.st_mode & 0777;
    }
    const std::string parent = parentOf(target);
    const std::string temporary = childPath(parent, ".wendro-write-" + RandomID::uuid());
    // Nameless until its content is whole, so a kill during the write leaves nothing behind; a
    // file system without such files gets a named one.
    UniqueFd fd(::open(parent.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, keptMode ? 0600 : 0644));
    const bool nameless = bool(fd);
    if (!fd && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) failErrno(errno);
    if (!fd) fd = UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keptMode ? 0600 : 0644));
    if (!fd) failErrno(errno);
    auto discard = [&](int error) {
        fd.reset();
        if (!nameless) ::unlink(temporary.c_str());
        failErrno(error);
    };
    if (const int err = writeWhole(fd.get(), data)) discard(err);
    if (keptMode && ::fchmod(fd.get(), *keptMode) != 0) discard(errno);
    if (::fsync(fd.get()) != 0) discard(errno);
    if (expect) {
        struct stat current {};
        if (::stat(path.c_str(), &current) != 0) discard(errno);
        if (stampOf(current) != *expect) {
            fd.reset();
            if (!nameless) ::unlink(temporary.c_str());
            throw WorkspaceFailure(Code::conflict, std::nullopt, stampOf(current));
        }
    }
    // Named only for the step that puts it in the target's place.
    if (nameless && ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd.get())).c_str(), AT_FDCWD, temporary.c_str(),
                             AT_SYMLINK_FOLLOW) != 0)
        discard(errno);
    if (::close(fd.release()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        failErrno(error);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        failErrno(error);
    }
    if (::stat(target.c_str(), &st) != 0) failErrno(errno);
    return stampOf(st);
}

void WorkspaceFiles::create(std::string_view rawPath) const {
    const std::string path = resolve(rawPath);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) failErrno(errno);
}

void WorkspaceFiles::makeDirectory(std::string_view rawPath) const {
    const std::string path = resolve(rawPath);
    if (::mkdir(path.c_str(), 0755) != 0) failErrno(errno);
}

void WorkspaceFiles::rename(std::string_view rawFrom, std::string_view rawTo) const {
    const std::string from = resolve(rawFrom);
    const std::string to = resolve(rawTo);
    if (fs_rename_noreplace(from.c_str(), to.c_str()) == 0) return;
    const int error = errno;
    if (error == EXDEV) throw WorkspaceFailure(Code::invalid, "cross-device");
    if (error != EEXIST && error != EINVAL && error != ENOSYS) failErrno(error);
    struct stat a {
    }, b{};
    if (::lstat(from.c_str(), &a) != 0) failErrno(errno);
    if (::lstat(to.c_str(), &b) == 0) {
        // Only a new spelling of the same file (a case change on a case-insensitive disk) may go on.
        const bool same = a.st_dev == b.st_dev && a.st_ino == b.st_ino && (S_ISDIR(a.st_mode) || a.st_nlink == 1);
        if (!same) throw WorkspaceFailure(Code::exists);
    } else if (errno != ENOENT) {
        failErrno(errno);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        if (errno == EXDEV) throw WorkspaceFailure(Code::invalid, "cross-device");
        failErrno(errno);
    }
}

void WorkspaceFiles::trash(std::string_view rawPath) const {
    const std::string path = resolve(rawPath);
    if (path == "/") throw WorkspaceFailure(Code::invalid);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) failErrno(errno);
    if (!trasher_) throw WorkspaceFailure(Code::noTrash);
    try {
        trasher_(path);
    } catch (const std::exception& error) {
        throw workspaceFailure(error);
    }
}

bool WorkspaceFiles::landUpload(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) == 0) {
        removeTemporaryFile(from);
        return true;
    }
    const int error = errno;
    if (error == EEXIST) return false;
    if (error != EPERM && error != ENOSYS && error != EOPNOTSUPP) failErrno(error);
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return false;
    if (errno != ENOENT) failErrno(errno);
    if (::rename(from.c_str(), to.c_str()) != 0) failErrno(errno);
    return true;
}

void WorkspaceFiles::removeTemporaryFile(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    }
    logger(LogArea::workspace).error("上传已经落地，但临时文件 ", logPublic(path), " 没删掉：errno ", logPublic(errno));
}

}  // namespace wendro
