#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"

#include "WendroProtocol/VersionOrder.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <dirent.h>
#include <sys/stat.h>

namespace wendro {

namespace {

std::string parentFolder(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool FileSystemAccess::isExecutableFile(const std::string& path) const { return PlatformPath::isExecutableFile(path); }

std::optional<std::vector<std::string>> FileSystemAccess::contentsOfDirectory(const std::string& path) const {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

std::string FileSystemAccess::homeDirectory() const { return PlatformPath::homeDirectory(); }

std::optional<std::string> FileSystemAccess::searchPath() const {
    const char* path = std::getenv("PATH");
    return path ? std::optional<std::string>(path) : std::nullopt;
}

const FileSystemAccess& FileSystemAccess::standard() {
    static const FileSystemAccess instance;
    return instance;
}

std::vector<std::string> AgentBinary::nvmBinDirectories(const FileSystemAccess& fs) {
    const std::string root = PlatformPath::expandingTilde(nvmRoot, fs.homeDirectory());
    auto names = fs.contentsOfDirectory(root);
    if (!names) return {};
    std::sort(names->begin(), names->end(), [](const std::string& x, const std::string& y) {
        // Highest version first; names equal but for leading zeros in byte order, so the order is total.
        const auto order = VersionOrder::compareNatural(x, y);
        return order != 0 ? order > 0 : x > y;
    });
    std::vector<std::string> out;
    out.reserve(names->size());
    for (const auto& name : *names) out.push_back(root + "/" + name + "/bin");
    return out;
}

std::vector<std::string> AgentBinary::searchDirectories(const std::vector<std::string>& extraDirectories,
                                                        const FileSystemAccess& fs) {
    const std::string home = fs.homeDirectory();
    std::vector<std::string> folders;
    std::set<std::string> seen;
    auto add = [&](std::string folder) {
        if (seen.insert(folder).second) folders.push_back(std::move(folder));
    };
    for (auto folder : commonDirectories) add(PlatformPath::expandingTilde(folder, home));
    for (const auto& folder : extraDirectories) add(PlatformPath::expandingTilde(folder, home));
    for (auto& folder : nvmBinDirectories(fs)) add(std::move(folder));
    // Last, the folders of this process's PATH, where an npm prefix, pnpm, asdf or mise shims and
    // /opt installs reach the daemon; relative entries would make the answer depend on the folder
    // the process runs in.
    if (const auto path = fs.searchPath())
        for (auto& entry : PlatformPath::splitSearchPath(*path))
            if (entry.starts_with('/')) add(std::move(entry));
    return folders;
}

std::vector<std::string> AgentBinary::watchedPaths(const std::vector<std::string>& extraDirectories,
                                                   const FileSystemAccess& fs) {
    std::vector<std::string> paths = searchDirectories(extraDirectories, fs);
    // A new node version installs its own bin folder.
    paths.push_back(PlatformPath::expandingTilde(nvmRoot, fs.homeDirectory()));
    return paths;
}

std::optional<std::string> AgentBinary::locate(std::string_view name, const std::vector<std::string>& extraDirectories,
                                               const FileSystemAccess& fs) {
    return PlatformPath::findInSearchPath(searchDirectories(extraDirectories, fs), name,
                                          [&fs](const std::string& path) { return fs.isExecutableFile(path); });
}

std::vector<std::string> AgentBinary::executableDirectories(const std::string& executable) {
    std::vector<std::string> out{parentFolder(executable)};
    if (auto real = PlatformPath::realPath(executable)) {
        std::string second = parentFolder(*real);
        if (second != out.front()) out.push_back(std::move(second));
    }
    return out;
}

AgentBinary::Environment AgentBinary::launchEnvironment(const std::string& executable, const Environment& overrides,
                                                        const Environment& base) {
    const std::vector<std::string> folders = executableDirectories(executable);
    const std::string oldPath = PlatformPath::searchPath(base).value_or("/usr/bin:/bin:/usr/sbin:/sbin");
    std::vector<std::string> entries = folders;
    for (auto& entry : PlatformPath::splitSearchPath(oldPath)) {
        if (std::find(folders.begin(), folders.end(), entry) == folders.end()) entries.push_back(std::move(entry));
    }
    Environment result = base;
    PlatformPath::setSearchPath(result, PlatformPath::joinSearchPath(entries));
    for (const auto& [key, value] : overrides) result[key] = value;
    return result;
}

}  // namespace wendro
