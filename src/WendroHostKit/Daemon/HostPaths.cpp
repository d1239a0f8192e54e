#include "WendroHostKit/Daemon/HostPaths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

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

std::vector<HostPaths::ForeignEntry> HostPaths::clearForeignEntries(const std::string& folder) {
    std::vector<ForeignEntry> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        const bool link = S_ISLNK(st.st_mode);
        if (!link && st.st_uid == ::geteuid()) {
            if (S_ISDIR(st.st_mode)) {
                auto inner = clearForeignEntries(path);
                found.insert(found.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
            }
            continue;
        }
        ForeignEntry foreign{path, link ? std::nullopt : std::optional<uid_t>(st.st_uid), std::nullopt, false};
        if (!link && S_ISDIR(st.st_mode)) {
            // Not emptied: its owner could swap a folder inside for a link while we walk it. Renamed
            // within our own folder, its name is no longer one we read.
            if (path.ends_with(".foreign")) continue;
            if (::rename(path.c_str(), (path + ".foreign").c_str()) == 0) foreign.setAside = path + ".foreign";
        } else {
            foreign.removed = ::unlink(path.c_str()) == 0;
        }
        found.push_back(std::move(foreign));
    }
    return found;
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
