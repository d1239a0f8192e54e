#include "WendroConnectorKit/AgentEnvironment/DirectoryProbe.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <dirent.h>
#include <sys/statfs.h>

namespace wendro {

namespace {

// The checks' threads, process-wide and never torn down: a check hung on a dead mount cannot be
// interrupted, so nothing waits for them, the daemon's end included. Hung folders hold at most
// these threads; later checks queue behind them and time out without a conclusion.
BlockingPool& checkThreads() {
    static BlockingPool* pool = new BlockingPool(DirectoryProbe::checksAtOnce);
    return *pool;
}

// Paths whose check is queued or running, process-wide: a hung folder holds one thread, never more.
struct InFlightPaths {
    std::mutex lock;
    std::set<std::string> paths;

    static InFlightPaths& shared() {
        static InFlightPaths* instance = new InFlightPaths();
        return *instance;
    }
    bool insert(const std::string& path) {
        std::lock_guard guard(lock);
        return paths.insert(path).second;
    }
    void remove(const std::string& path) {
        std::lock_guard guard(lock);
        paths.erase(path);
    }
};

std::optional<FailureDiagnosis> diagnosisOf(std::optional<DirectoryProbe::Access> access,
                                            const DirectoryProbe::FolderClassifier& folder, const std::string& path) {
    if (!access) {
        return std::nullopt;
    }
    switch (*access) {
    case DirectoryProbe::Access::readable: return std::nullopt;
    case DirectoryProbe::Access::missing: return FailureDiagnosis::projectMissing();
    case DirectoryProbe::Access::denied: return FailureDiagnosis::folderAccessDenied(folder(path));
    case DirectoryProbe::Access::unreadable: return FailureDiagnosis::folderAccessDenied(std::nullopt);
    }
    return std::nullopt;
}

// Resolves symbolic links as far as the path exists, then removes ".", ".." and doubled "/".
std::string canonicalised(const std::string& input, const std::string& home) {
    std::string path = PlatformPath::expandingTilde(input, home);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        std::string part = path.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    // The longest existing prefix goes through realpath; the rest is appended as written.
    for (std::size_t keep = parts.size(); keep > 0; --keep) {
        std::string prefix;
        for (std::size_t i = 0; i < keep; ++i) {
            prefix += "/" + parts[i];
        }
        if (char* real = ::realpath(prefix.c_str(), nullptr)) {
            std::string result = real;
            std::free(real);
            for (std::size_t i = keep; i < parts.size(); ++i) {
                result += (result == "/" ? "" : "/") + parts[i];
            }
            return result;
        }
    }
    std::string result;
    for (const auto& part : parts) {
        result += "/" + part;
    }
    return result.empty() ? "/" : result;
}

bool atOrBelow(const std::string& path, const std::string& prefix) {
    return path == prefix ||
           (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/');
}

}  // namespace

DirectoryProbe::DirectoryProbe(double timeout, std::string homeDirectory, Clock& clock)
    : timeout_(timeout), access_(&DirectoryProbe::checkAccess),
      folder_([home = std::move(homeDirectory)](const std::string& path) {
          return DirectoryProbe::folder(path, home, &DirectoryProbe::isNetworkVolume);
      }),
      clock_(&clock) {}

DirectoryProbe::DirectoryProbe(double timeout, AccessCheck access, FolderClassifier folder, Clock& clock)
    : timeout_(timeout), access_(std::move(access)), folder_(std::move(folder)), clock_(&clock) {}

asio::awaitable<std::optional<FailureDiagnosis>> DirectoryProbe::diagnose(std::string path) const {
    if (path.empty()) {
        co_return std::nullopt;
    }
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        co_return std::nullopt;
    }
    if (!InFlightPaths::shared().insert(path)) {
        co_return std::nullopt;
    }
    using Box = Channel<std::optional<FailureDiagnosis>>;
    auto box = std::make_shared<Box>(1, ChannelOverflow::refuse);
    // The check and its classification both run there, so a hang anywhere in them only holds
    // that thread; the path leaves the in-flight set when the check really returned.
    asio::post(checkThreads().executor(), [box, path, access = access_, folder = folder_] {
        std::optional<FailureDiagnosis> result;
        try {
            result = diagnosisOf(access(path), folder, path);
        } catch (...) {
            result.reset();
        }
        InFlightPaths::shared().remove(path);
        box->send(std::move(result));
    });

    const double seconds = std::isfinite(timeout_) && timeout_ > 0 ? timeout_ : 0.0;
    const auto limit = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
    try {
        auto received = co_await withTimeout(box->receive(), limit, *clock_);
        if (received && *received) {
            co_return **received;
        }
    } catch (...) {
        // Cancelled while waiting: no conclusion.
    }
    co_return std::nullopt;
}

std::optional<DirectoryProbe::Access> DirectoryProbe::checkAccess(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        return classifyAccessError(std::error_code(errno, std::generic_category()));
    }
    errno = 0;
    while (::readdir(dir) != nullptr) {
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        return classifyAccessError(std::error_code(readError, std::generic_category()));
    }
    return Access::readable;
}

std::optional<DirectoryProbe::Access> DirectoryProbe::classifyAccessError(std::error_code error,
                                                                          std::optional<std::error_code> underlying) {
    std::vector<int> codes;
    for (const auto& code : {std::optional<std::error_code>(error), underlying}) {
        if (code && (code->category() == std::generic_category() || code->category() == std::system_category())) {
            codes.push_back(code->value());
        }
    }
    auto has = [&](int value) { return std::find(codes.begin(), codes.end(), value) != codes.end(); };
    if (has(EPERM)) {
        return Access::denied;
    }
    if (has(EACCES)) {
        return Access::unreadable;
    }
    if (has(ENOENT) || has(ENOTDIR)) {
        return Access::missing;
    }
    return std::nullopt;
}

FailureDiagnosis::Folder DirectoryProbe::folder(const std::string& path, const std::string& home,
                                                const std::function<bool(const std::string&)>& isNetworkVolume) {
    using Folder = FailureDiagnosis::FolderCase;
    const std::string resolved = canonicalised(path, home);
    const std::string base = canonicalised(home, home);
    const std::pair<const char*, Folder> protectedFolders[] = {
        {"/Desktop", Folder::desktop},
        {"/Documents", Folder::documents},
        {"/Downloads", Folder::downloads},
        {"/Library/Mobile Documents", Folder::iCloudDrive},
    };
    for (const auto& [suffix, folder] : protectedFolders) {
        if (atOrBelow(resolved, (base == "/" ? std::string() : base) + suffix)) {
            return folder;
        }
    }
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < resolved.size()) {
        auto slash = resolved.find('/', start);
        if (slash == std::string::npos) {
            slash = resolved.size();
        }
        if (slash > start) {
            pieces.push_back(resolved.substr(start, slash - start));
        }
        start = slash + 1;
    }
    if (pieces.size() >= 2 && pieces[0] == "Volumes") {
        const std::string root = "/Volumes/" + pieces[1];
        return isNetworkVolume(root) ? Folder::networkVolume : Folder::removableVolume;
    }
    return Folder::other;
}

bool DirectoryProbe::isNetworkVolume(const std::string& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969UL:      // NFS
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x517BUL:      // SMB
    case 0x01021997UL:  // 9P
    case 0x73757245UL:  // Coda
    case 0x564C:        // NCP
    case 0x6B414653UL:  // AFS
        return true;
    default: return false;
    }
}

}  // namespace wendro
