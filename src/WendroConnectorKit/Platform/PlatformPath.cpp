#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

namespace {

// One step down from the folder `at`: what stands at `name`, a link not followed, as a descriptor
// that only names it unless it must be `readable` (the folder itself, whose mode is set through it).
UniqueFd openStep(int at, const std::string& name, bool readable) {
    const int flags = (readable ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    return UniqueFd(::openat(at, name.c_str(), flags));
}

[[noreturn]] void refuse(const std::string& what, int error) { throw std::system_error(error, std::generic_category(), what); }

std::string othersOwn(const std::string& path, uid_t owner) {
    return path + " belongs to another user (uid " + std::to_string(owner) + ")";
}

bool insideTest(std::string_view path, std::string_view base, std::size_t& prefixLength) {
    // The base "/" is its own prefix; any other base gets a "/" appended.
    if (base == "/") {
        prefixLength = 1;
        return path.size() > 1 && path.front() == '/';
    }
    prefixLength = base.size() + 1;
    return path.size() > prefixLength && path.substr(0, base.size()) == base && path[base.size()] == '/';
}

}  // namespace

std::string PlatformPath::join(std::string_view first, std::string_view second) {
    std::string out(first);
    if (!out.empty() && out.back() == '/') out.pop_back();
    out += '/';
    out += second;
    return out;
}

bool PlatformPath::isInside(std::string_view path, std::string_view base) {
    std::size_t prefix = 0;
    return insideTest(path, base, prefix);
}

std::optional<std::string> PlatformPath::relativePath(std::string_view path, std::string_view base) {
    std::size_t prefix = 0;
    if (!insideTest(path, base, prefix)) return std::nullopt;
    return std::string(path.substr(prefix));
}

std::string PlatformPath::trimTrailingSlashes(std::string_view path) { return std::string(withoutTrailingSlashes(path)); }

std::string_view PlatformPath::withoutTrailingSlashes(std::string_view path) {
    while (path.size() >= 2 && path.back() == '/') path.remove_suffix(1);
    return path;
}

std::vector<std::string> PlatformPath::components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t next = path.find('/', i);
        if (next == std::string_view::npos) next = path.size();
        if (next > i) out.emplace_back(path.substr(i, next - i));
        i = next + 1;
    }
    return out;
}

std::optional<std::string> PlatformPath::realPath(std::string_view path) {
    std::string input(path);
    if (input.find('\0') != std::string::npos) return std::nullopt;
    char* resolvedPath = ::realpath(input.c_str(), nullptr);
    if (resolvedPath == nullptr) return std::nullopt;
    std::string out(resolvedPath);
    std::free(resolvedPath);
    return out;
}

std::optional<std::string> PlatformPath::resolved(std::string_view path) {
    if (!isAbsolute(path) || path.find('\0') != std::string_view::npos) return std::nullopt;

    // Components still to walk, last one at the back.
    std::vector<std::string> pending = components(path);
    std::reverse(pending.begin(), pending.end());

    std::vector<std::string> done;       // resolved components of the prefix
    std::size_t missingFrom = SIZE_MAX;  // index in done where components stop existing
    int linksFollowed = 0;

    auto currentPath = [&done] {
        std::string out;
        for (const auto& c : done) {
            out += '/';
            out += c;
        }
        return out.empty() ? std::string("/") : out;
    };

    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            if (!done.empty()) done.pop_back();
            if (missingFrom != SIZE_MAX && done.size() <= missingFrom) missingFrom = SIZE_MAX;
            continue;
        }
        done.push_back(part);
        if (missingFrom != SIZE_MAX) continue;  // below a missing component nothing can be a link

        std::string candidate = currentPath();
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                missingFrom = done.size() - 1;
                continue;
            }
            return std::nullopt;
        }
        if (!S_ISLNK(st.st_mode)) continue;

        if (++linksFollowed > 40) return std::nullopt;
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        done.pop_back();
        if (isAbsolute(target)) done.clear();
        auto targetParts = components(target);
        for (auto it = targetParts.rbegin(); it != targetParts.rend(); ++it) pending.push_back(std::move(*it));
    }
    return currentPath();
}

bool PlatformPath::isResolvedInside(std::string_view path, std::string_view base) {
    auto p = resolved(path);
    auto b = resolved(base);
    return p && b && isInside(*p, *b);
}

bool PlatformPath::isResolvedInsideOrEqual(std::string_view path, std::string_view base) {
    auto p = resolved(path);
    auto b = resolved(base);
    return p && b && (*p == *b || isInside(*p, *b));
}

std::optional<std::string> PlatformPath::searchPath(const Environment& environment) {
    auto it = environment.find(std::string(pathVariable));
    if (it == environment.end()) return std::nullopt;
    return it->second;
}

void PlatformPath::setSearchPath(Environment& environment, std::string_view value) {
    environment[std::string(pathVariable)] = std::string(value);
}

std::vector<std::string> PlatformPath::splitSearchPath(std::string_view value) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= value.size()) {
        std::size_t next = value.find(':', i);
        if (next == std::string_view::npos) next = value.size();
        if (next > i) out.emplace_back(value.substr(i, next - i));
        i = next + 1;
    }
    return out;
}

std::string PlatformPath::joinSearchPath(const std::vector<std::string>& entries) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ':';
        out += entries[i];
    }
    return out;
}

std::optional<std::string> PlatformPath::findInSearchPath(const std::vector<std::string>& entries, std::string_view name,
                                                          const std::function<bool(const std::string&)>& test) {
    for (const auto& entry : entries) {
        std::string candidate = join(entry, name);
        if (test(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string PlatformPath::homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && isAbsolute(home)) return home;
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return "/";
}

namespace {
bool startsWithTilde(std::string_view path) { return path == "~" || path.starts_with("~/"); }
}  // namespace

std::string PlatformPath::expandingTilde(std::string_view path, std::string_view home) {
    if (!startsWithTilde(path) || home.empty()) return std::string(path);
    if (path == "~") return std::string(home);
    return join(home, path.substr(2));
}

std::string PlatformPath::expandingTilde(std::string_view path) {
    return startsWithTilde(path) ? expandingTilde(path, homeDirectory()) : std::string(path);
}

bool PlatformPath::isExecutableFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // access() asks about the real ids, which are ours.
    return ::access(path.c_str(), X_OK) == 0;
}

bool PlatformPath::isDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PlatformPath::createPrivateFolders(const std::string& path) {
    const auto slash = path.find_last_not_of('/') == std::string::npos ? std::string::npos
                                                                       : path.rfind('/', path.find_last_not_of('/'));
    if (slash != std::string::npos && slash > 0) {
        const std::string parent = path.substr(0, slash);
        struct stat st {};
        if (::stat(parent.c_str(), &st) != 0) {
            if (errno != ENOENT || !createPrivateFolders(parent)) return false;
        } else if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
    }
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool PlatformPath::makeFolderPrivate(const std::string& path, SharedFolder shared) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !createPrivateFolders(path) || ::stat(path.c_str(), &st) != 0) return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    // Never another user's folder, whatever its mode: its owner could leave files in it for us to
    // trust (credentials) or links for us to write through.
    if (st.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    if ((st.st_mode & 07777) == 0700 || ((st.st_mode & S_ISVTX) != 0 && shared == SharedFolder::leaveOpen)) return true;
    return ::chmod(path.c_str(), 0700) == 0;
}

PlatformPath::OpenFolder PlatformPath::openPrivateFolder(const std::string& path) {
    std::vector<std::string> parts = components(path);
    if (!isAbsolute(path) || parts.empty()) refuse("not an absolute folder: " + path, EINVAL);
    // The folders above as the kernel finds them: a link on the way (a home on another disk) is
    // followed here, once, and where it leads is checked below like every other folder.
    std::vector<std::string> walk;
    std::size_t missing = 0;
    for (std::size_t above = parts.size() - 1; above > 0; --above) {
        std::string prefix;
        for (std::size_t i = 0; i < above; ++i) prefix += "/" + parts[i];
        if (auto real = realPath(prefix)) {
            walk = components(*real);
            missing = above;
            break;
        }
    }
    walk.insert(walk.end(), parts.begin() + static_cast<std::ptrdiff_t>(missing), parts.end());
    for (const auto& name : walk)
        if (name == "." || name == "..") refuse("not a plain folder path: " + path, EINVAL);

    const uid_t self = ::geteuid();
    UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0) refuse("cannot examine /", errno);
    std::string at;
    for (std::size_t i = 0; i < walk.size(); ++i) {
        const std::string here = at.empty() ? "/" : at;
        if (st.st_uid != self && st.st_uid != 0) refuse(othersOwn(here, st.st_uid), EPERM);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            refuse(here + " may be written by other users", EPERM);
        at += "/" + walk[i];
        const bool last = i + 1 == walk.size();
        UniqueFd next = openStep(folder.get(), walk[i], last);
        if (!next && errno == ENOENT) {
            if (::mkdirat(folder.get(), walk[i].c_str(), 0700) != 0 && errno != EEXIST) refuse("cannot create " + at, errno);
            next = openStep(folder.get(), walk[i], last);
        }
        if (!next) refuse((errno == ELOOP || errno == ENOTDIR ? "not a folder: " : "cannot open ") + at, errno);
        folder = std::move(next);
        if (::fstat(folder.get(), &st) != 0) refuse("cannot examine " + at, errno);
    }
    if (st.st_uid != self) refuse(othersOwn(at, st.st_uid), EPERM);
    if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) refuse("cannot make private: " + at, errno);
    return {std::move(folder), at};
}

}  // namespace wendro
