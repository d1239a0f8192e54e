#include "WendroAgentCore/Workspace/WorkspaceTrash.hpp"

#include "WendroProtocol/URL.hpp"
#include "WendroProtocol/WorkspaceRequest.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectorKit/Platform/WholeWrite.hpp"
#include "WendroAgentCore/Workspace/WorkspaceFiles.hpp"

#include <cerrno>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

namespace {

using Code = WorkspaceFailure::Code;

std::string joined(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// The missing folders of the path made private; an existing one is accepted whatever its mode.
bool makeFolders(const std::string& path) {
    if (path.empty()) return true;
    return PlatformPath::createPrivateFolders(path) && PlatformPath::isDirectory(path);
}

// An existing entry is accepted as it is, as mkdir's EEXIST.
void makeFolder(const std::string& path) {
    if (!PlatformPath::createPrivateFolders(path)) throw WorkspaceFiles::errnoFailure(errno);
}

struct Chosen {
    std::string files, info, pathValue;
};

std::optional<Chosen> tryCandidate(const std::string& folder, uid_t uid, const std::string& pathValue) {
    if (!PlatformPath::createPrivateFolders(folder)) return std::nullopt;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return std::nullopt;
    const std::string files = joined(folder, "files"), info = joined(folder, "info");
    if (!PlatformPath::createPrivateFolders(files) || !PlatformPath::createPrivateFolders(info)) return std::nullopt;
    return Chosen{files, info, pathValue};
}

Chosen chooseTrash(const WorkspaceTrash::Context& context, const std::string& itemPath, const std::string& parent,
                   dev_t device) {
    if (makeFolders(context.homeTrash)) {
        std::optional<dev_t> homeDevice;
        try {
            homeDevice = context.deviceOf(context.homeTrash);
        } catch (...) {
        }
        if (homeDevice == device) {
            Chosen chosen{joined(context.homeTrash, "files"), joined(context.homeTrash, "info"), itemPath};
            makeFolder(chosen.files);
            makeFolder(chosen.info);
            return chosen;
        }
    }
    std::string top = parent;
    while (top != "/") {
        std::optional<dev_t> above;
        try {
            above = context.deviceOf(parentOf(top));
        } catch (...) {
        }
        if (above != device) break;
        top = parentOf(top);
    }
    const std::string relative = top == "/" ? itemPath.substr(1) : itemPath.substr(top.size() + 1);
    const std::string uid = std::to_string(context.uid);
    struct stat st {};
    const std::string shared = joined(top, ".Trash");
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))
        if (auto chosen = tryCandidate(joined(shared, uid), context.uid, relative)) return *chosen;
    if (auto chosen = tryCandidate(joined(top, ".Trash-" + uid), context.uid, relative)) return *chosen;
    throw WorkspaceFailure(Code::noTrash, "no usable trash on this file system");
}

}  // namespace

WorkspaceTrash::Context WorkspaceTrash::context(const std::map<std::string, std::string>& environment, const std::string& home,
                                                Clock& clock) {
    std::string dataHome;
    if (auto found = environment.find("XDG_DATA_HOME"); found != environment.end() && found->second.starts_with("/"))
        dataHome = found->second;
    else dataHome = joined(home, ".local/share");
    Context context;
    context.homeTrash = joined(dataHome, "Trash");
    context.uid = ::getuid();
    context.clock = &clock;
    context.deviceOf = [](const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw WorkspaceFiles::errnoFailure(errno);
        return st.st_dev;
    };
    return context;
}

void WorkspaceTrash::trashWithDefaults(const std::string& path, Clock& clock) {
    std::map<std::string, std::string> environment;
    if (const char* value = ::getenv("XDG_DATA_HOME")) environment["XDG_DATA_HOME"] = value;
    trash(context(environment, PlatformPath::homeDirectory(), clock), path);
}

std::string WorkspaceTrash::record(const std::string& pathValue, Clock::WallTime deleted) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(deleted);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    return "[Trash Info]\nPath=" + URL::percentEncoded(pathValue, "/") + "\nDeletionDate=" + stamp + "\n";
}

std::string WorkspaceTrash::candidateName(const std::string& name, int n) {
    if (n <= 1) return name;
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && dot + 1 < name.size())
        return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
    return name + "." + std::to_string(n);
}

void WorkspaceTrash::trash(const Context& context, const std::string& path) {
    if (!context.clock) throw std::invalid_argument("a trash context needs a clock");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw WorkspaceFiles::errnoFailure(errno);
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string givenParent = parentOf(path);
    const std::string parent = PlatformPath::realPath(givenParent).value_or(givenParent);
    const std::string itemPath = joined(parent, name);
    const dev_t device = context.deviceOf(parent);
    const Chosen trash = chooseTrash(context, itemPath, parent, device);

    const std::string text = record(trash.pathValue, context.clock->now());
    std::optional<std::string> recordPath, candidate;
    for (int n = 1; n <= 1000 && !recordPath; ++n) {
        const std::string tried = candidateName(name, n);
        const std::string infoPath = joined(trash.info, tried + ".trashinfo");
        UniqueFd fd(::open(infoPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            throw WorkspaceFiles::errnoFailure(errno);
        }
        struct stat taken {};
        if (::lstat(joined(trash.files, tried).c_str(), &taken) == 0) {
            fd.reset();
            ::unlink(infoPath.c_str());
            continue;
        }
        int failure = writeWhole(fd.get(), text);
        if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
        fd.reset();
        if (failure != 0) {
            ::unlink(infoPath.c_str());
            throw WorkspaceFiles::errnoFailure(failure);
        }
        recordPath = infoPath;
        candidate = tried;
    }
    if (!recordPath) throw WorkspaceFailure(Code::failed, "too many trashed items with this name");
    try {
        WorkspaceFiles().rename(path, joined(trash.files, *candidate));
    } catch (const WorkspaceFailure& failure) {
        ::unlink(recordPath->c_str());
        if (failure.detail == "cross-device") throw WorkspaceFailure(Code::noTrash, "cross-device");
        throw;
    }
}

}  // namespace wendro
