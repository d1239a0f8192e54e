#include "WendroHostKit/Daemon/HostPaths.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroAgentCore/Orchestration/HostParts.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

namespace {

std::optional<std::string> usable(const HostPaths::Environment& environment, const char* name) {
    auto found = environment.find(name);
    if (found == environment.end() || found->second.empty() || found->second.front() != '/') return std::nullopt;
    return found->second;
}

std::string join(const std::string& base, const std::string& name) {
    if (!base.empty() && base.back() == '/') return base + name;
    return base + "/" + name;
}

// Repeated "/" and "." removed, ".." resolved, no trailing "/".
std::string standardized(const std::string& path) {
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

constexpr std::string_view foreignSuffix = ".foreign";
constexpr std::string_view linkSuffix = ".link";

// Renamed to `path` + `suffix`, or "<path>.<n><suffix>" where that is taken: nothing set aside
// before is replaced.
std::optional<std::string> moveAside(const std::string& path, std::string_view suffix) {
    for (int n = 1; n <= 100; ++n) {
        std::string to = path + (n == 1 ? "" : "." + std::to_string(n)) + std::string(suffix);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

HostPaths HostPaths::resolve(const Environment& environment, const std::string& home, uid_t uid) {
    return resolve(environment, home, uid, &HostPaths::directoryOwner);
}

HostPaths HostPaths::resolve(const Environment& environment, const std::string& home, uid_t uid,
                             const OwnerProbe& directoryOwner) {
    HostPaths paths;
    paths.home = home;
    std::string configBase = usable(environment, "XDG_CONFIG_HOME").value_or(join(home, ".config"));
    paths.configDirectory = join(configBase, "wendro");
    paths.dataDirectory = dataDirectoryFor(environment, home);

    std::vector<std::string> candidates;
    if (auto runtime = usable(environment, "XDG_RUNTIME_DIR")) candidates.push_back(join(*runtime, "wendro"));
    std::string userRun = "/run/user/" + std::to_string(uid);
    if (auto owner = directoryOwner(userRun); owner && *owner == uid) candidates.push_back(userRun + "/wendro");
    candidates.push_back(paths.configDirectory + "/run");
    std::vector<std::string> seen;
    for (const auto& candidate : candidates) {
        std::string key = standardized(candidate);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        paths.runtimeCandidates.push_back(candidate);
    }
    paths.runtimeDirectory = paths.runtimeCandidates.front();
    paths.binDirectory = join(home, ".local/bin");
    paths.systemdUserDirectory = join(configBase, "systemd/user");
    return paths;
}

std::string HostPaths::dataDirectoryFor(const Environment& environment, const std::string& home) {
    return join(usable(environment, "XDG_DATA_HOME").value_or(join(home, ".local/share")), "wendro");
}

HostPaths HostPaths::current() {
    return resolve(PlatformProcess::currentEnvironment(), PlatformPath::homeDirectory(), ::getuid());
}

std::optional<uid_t> HostPaths::directoryOwner(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return st.st_uid;
}

void HostPaths::ensureDirectory(const std::string& path) {
    // A host folder is closed to everyone else, a sticky one as well.
    if (!PlatformPath::makeFolderPrivate(path, PlatformPath::SharedFolder::close)) {
        const int error = errno ? errno : EIO;
        if (auto owner = directoryOwner(path); error == EPERM && owner && *owner != ::geteuid())
            throw std::system_error(error, std::generic_category(),
                                    path + " 属于另一个用户（uid " + std::to_string(*owner) +
                                        "），wendro 不用它：删掉它，或者让 XDG 变量指向你自己的文件夹");
        throw std::system_error(error, std::generic_category(), "cannot create or protect " + path);
    }
}

std::vector<HostPaths::SetAsideEntry> HostPaths::setAsideForeignEntries(const std::string& folder,
                                                                        const std::vector<std::string>& ownFiles) {
    std::vector<SetAsideEntry> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        const bool theirs = st.st_uid != ::geteuid();
        if (!theirs) {
            if (S_ISDIR(st.st_mode)) {
                auto inner = setAsideForeignEntries(path, ownFiles);
                found.insert(found.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
            }
            const auto own = [&path](const std::string& file) { return standardized(file) == standardized(path); };
            if (!S_ISLNK(st.st_mode) || std::none_of(ownFiles.begin(), ownFiles.end(), own)) continue;
        } else if (path.ends_with(foreignSuffix)) {
            continue;
        }
        // Not emptied or removed: the owner of a folder could swap a folder inside for a link while
        // we walk it. Renamed within our own folder, its name is no longer one we read.
        found.push_back({path, theirs ? std::optional<uid_t>(st.st_uid) : std::nullopt,
                         moveAside(path, theirs ? foreignSuffix : linkSuffix)});
    }
    return found;
}

std::vector<std::string> HostPaths::ownFiles() const {
    std::vector<std::string> files = {logFile(), runsFile(), updateCheckFile(), pidFile(), adminSocketPath()};
    for (const auto& file : HostFiles::standard(dataDirectory, home).ownFiles()) files.push_back(file.string());
    return files;
}

std::vector<std::string> HostPaths::pidFileCandidates() const {
    std::vector<std::string> out;
    for (const auto& folder : runtimeCandidates) out.push_back(folder + "/daemon.pid");
    return out;
}

std::vector<std::string> HostPaths::adminSocketCandidates() const {
    std::vector<std::string> out;
    for (const auto& folder : runtimeCandidates) out.push_back(folder + "/admin.sock");
    return out;
}

}  // namespace wendro
