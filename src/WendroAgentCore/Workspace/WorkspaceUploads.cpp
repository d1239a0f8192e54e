#include "WendroAgentCore/Workspace/WorkspaceUploads.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroProtocol/WorkspaceRequest.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"
#include "WendroAgentCore/Workspace/WorkspaceFiles.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

namespace {

using Code = WorkspaceFailure::Code;

std::string inFolder(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// Whole UTF-8 characters off the end until at most `bytes` remain.
std::string cutToBytes(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The folder of an absolute path, opened without following a link anywhere on the way; none when
// a part of it is a link, is missing or is not a folder.
UniqueFd openFolderNoFollow(const std::filesystem::path& folder) {
    UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const auto& part : folder.relative_path()) {
        if (!fd) break;
        if (part.empty()) continue;
        if (part == "." || part == "..") return UniqueFd();
        fd = UniqueFd(::openat(fd.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return fd;
}

}  // namespace

WorkspaceUploads::WorkspaceUploads(asio::any_io_executor executor, Clock& clock, Clock::Duration sweepInterval, Hooks hooks,
                                   std::optional<std::filesystem::path> journal)
    : executor_(std::move(executor)), clock_(clock), sweepInterval_(sweepInterval), hooks_(std::move(hooks)),
      journal_(std::move(journal)) {}

WorkspaceUploads::~WorkspaceUploads() {
    {
        std::lock_guard lock(removersMutex_);
        if (removers_) removers_->join();
    }
    for (const auto& [id, upload] : uploads_) ::unlink(upload.temp.c_str());
    if (!uploads_.empty()) {
        uploads_.clear();
        writeJournalQuietly();
    }
}

void WorkspaceUploads::writeJournal() {
    if (!journal_) return;
    nlohmann::json temps = nlohmann::json::array();
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, upload] : uploads_) temps.push_back(upload.temp);
        for (const auto& temp : beginning_) temps.push_back(temp);
        version = ++journalVersion_;
    }
    std::lock_guard lock(journalMutex_);
    if (version < writtenJournalVersion_) return;  // a later list went out already
    AtomicFile::write(*journal_, nlohmann::json{{"version", 1}, {"uploads", std::move(temps)}}.dump());
    writtenJournalVersion_ = version;
}

void WorkspaceUploads::writeJournalQuietly() {
    // A stale entry costs only a look at a file that is gone at the next start.
    try {
        writeJournal();
    } catch (const std::exception&) {
    }
}

std::size_t WorkspaceUploads::sweepLeftovers() {
    if (!journal_) return 0;
    auto text = AtomicFile::read(*journal_);
    if (!text) return 0;
    auto document = nlohmann::json::parse(*text, nullptr, false);
    std::size_t removed = 0;
    if (document.is_object() && document["uploads"].is_array()) {
        for (const auto& entry : document["uploads"]) {
            if (!entry.is_string()) continue;
            const std::filesystem::path path(entry.get<std::string>());
            const std::string name = path.filename().string();
            if (!path.is_absolute() || !name.starts_with(temporaryPrefix) || name.size() != temporaryPrefix.size() + 36)
                continue;
            // Only where it was made: a folder on the way that became a link leads elsewhere.
            const UniqueFd folder = openFolderNoFollow(path.parent_path());
            if (!folder) continue;
            struct stat info {};
            if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
                info.st_uid != ::geteuid())
                continue;
            if (::unlinkat(folder.get(), name.c_str(), 0) == 0) ++removed;
        }
    }
    writeJournalQuietly();
    return removed;
}

std::size_t WorkspaceUploads::count() const {
    std::lock_guard lock(mutex_);
    return uploads_.size();
}

void WorkspaceUploads::removeFiles(const std::vector<std::string>& paths) {
    for (const auto& path : paths) ::unlink(path.c_str());
}

void WorkspaceUploads::purgeExpired() {
    std::vector<std::string> stale;
    {
        std::lock_guard lock(mutex_);
        const auto cutoff = clock_.now() - expiry;
        for (auto it = uploads_.begin(); it != uploads_.end();) {
            if (!it->second.busy && it->second.lastActive < cutoff) {
                stale.push_back(it->second.temp);
                it = uploads_.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(committed_, [&](const auto& entry) { return entry.second.at < cutoff; });
    }
    removeFiles(stale);
    if (!stale.empty()) writeJournalQuietly();
}

void WorkspaceUploads::scheduleSweepLocked() {
    if (sweepScheduled_ || uploads_.empty()) return;
    sweepScheduled_ = true;
    std::weak_ptr<WorkspaceUploads> weak = weak_from_this();
    if (weak.expired()) return;  // not held by a shared_ptr: purged by the operations alone
    auto sweep = [](WorkspaceUploads& self) {
        {
            std::lock_guard lock(self.mutex_);
            self.sweepScheduled_ = false;
        }
        self.purgeExpired();
        std::lock_guard lock(self.mutex_);
        self.scheduleSweepLocked();
    };
    // Left to itself: it holds the uploads weakly and does nothing once they are gone.
    asio::co_spawn(executor_, callLater(std::move(weak), clock_, sweepInterval_, std::move(sweep)), asio::detached);
}

std::string WorkspaceUploads::begin(std::string_view rawDirectory, std::string_view name, std::int64_t size) {
    purgeExpired();
    const std::string directory = WorkspaceFiles::resolve(rawDirectory);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || name.size() >= 256)
        throw WorkspaceFailure(Code::invalid);
    if (static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(maxSize)) throw WorkspaceFailure(Code::tooLarge);
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (uploads_.size() + reserved_ >= maxUploads) throw WorkspaceFailure(Code::failed, "too many uploads");
        ++reserved_;
        generation = cancelGeneration_;
    }
    const std::string id = UnicodeText::asciiLowercased(RandomID::uuid());
    std::string temp;
    try {
        WorkspaceFiles::requireDirectory(directory);
        // Made and recorded where the folder really is, which the sweep reaches without a link.
        const auto real = PlatformPath::realPath(directory);
        if (!real) throw WorkspaceFiles::errnoFailure(errno);
        temp = inFolder(*real, std::string(temporaryPrefix) + id);
        // On record before it exists: a crash from here on leaves nothing the next start misses.
        {
            std::lock_guard lock(mutex_);
            beginning_.insert(temp);
        }
        try {
            writeJournal();
        } catch (const std::exception&) {
            throw WorkspaceFailure(Code::failed, "cannot record the upload");
        }
        UniqueFd fd(::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
        if (!fd) throw WorkspaceFiles::errnoFailure(errno);
    } catch (...) {
        std::lock_guard lock(mutex_);
        --reserved_;
        beginning_.erase(temp);
        throw;
    }
    if (hooks_.createTempFile) hooks_.createTempFile();
    {
        std::lock_guard lock(mutex_);
        --reserved_;
        beginning_.erase(temp);
        if (cancelGeneration_ == generation) {
            uploads_[id] = Upload{directory, std::string(name), size, temp, 0, clock_.now(), false};
            scheduleSweepLocked();
            return id;
        }
    }
    ::unlink(temp.c_str());
    throw WorkspaceFailure(Code::uploadGone);
}

std::int64_t WorkspaceUploads::chunk(const std::string& uploadId, std::int64_t offset, ByteView data) {
    if (offset < 0) throw WorkspaceFailure(Code::invalid, "negative offset");
    if (data.size() > maxChunk) throw WorkspaceFailure(Code::tooLarge);
    purgeExpired();
    const auto length = static_cast<std::int64_t>(data.size());
    std::string temp;
    {
        std::lock_guard lock(mutex_);
        auto found = uploads_.find(uploadId);
        if (found == uploads_.end()) throw WorkspaceFailure(Code::uploadGone);
        Upload& upload = found->second;
        if (offset + length <= upload.received) return upload.received;
        if (upload.busy) throw WorkspaceFailure(Code::timeout, "busy");
        if (offset != upload.received)
            throw WorkspaceFailure(Code::invalid,
                                   "offset " + std::to_string(offset) + " != received " + std::to_string(upload.received));
        if (offset + length > upload.size) throw WorkspaceFailure(Code::tooLarge);
        upload.busy = true;
        temp = upload.temp;
    }
    if (hooks_.writeChunk) hooks_.writeChunk();
    std::optional<WorkspaceFailure> failure;
    {
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CLOEXEC));
        if (!fd) {
            failure = errno == ENOENT ? WorkspaceFailure(Code::uploadGone) : WorkspaceFiles::errnoFailure(errno);
        } else {
            std::size_t written = 0;
            while (written < data.size()) {
                const ssize_t n = ::pwrite(fd.get(), data.data() + written, data.size() - written,
                                           static_cast<off_t>(offset) + static_cast<off_t>(written));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    failure = WorkspaceFiles::errnoFailure(errno);
                    break;
                }
                written += static_cast<std::size_t>(n);
            }
            if (!failure && ::close(fd.release()) != 0) failure = WorkspaceFiles::errnoFailure(errno);
        }
    }
    std::unique_lock lock(mutex_);
    auto found = uploads_.find(uploadId);
    if (found == uploads_.end()) throw WorkspaceFailure(Code::uploadGone);
    if (failure) {
        uploads_.erase(found);
        lock.unlock();
        ::unlink(temp.c_str());
        writeJournalQuietly();
        throw *failure;
    }
    found->second.received += length;
    found->second.lastActive = clock_.now();
    found->second.busy = false;
    return found->second.received;
}

std::string WorkspaceUploads::candidateName(const std::string& name, int n) {
    if (n <= 1) return name;
    const std::string number = " " + std::to_string(n);
    const auto dot = name.rfind('.');
    std::string stem = name, tail = number;
    if (dot != std::string::npos && dot != 0 && dot + 1 < name.size()) {
        stem = name.substr(0, dot);
        tail = number + name.substr(dot);
    }
    if (tail.size() > 254) {
        stem = name;
        tail = number;
    }
    return cutToBytes(stem, 255 - tail.size()) + tail;
}

std::string WorkspaceUploads::commit(const std::string& uploadId) {
    purgeExpired();
    Upload upload;
    {
        std::lock_guard lock(mutex_);
        if (auto done = committed_.find(uploadId); done != committed_.end()) return done->second.path;
        auto found = uploads_.find(uploadId);
        if (found == uploads_.end()) throw WorkspaceFailure(Code::uploadGone);
        if (found->second.busy) throw WorkspaceFailure(Code::timeout, "busy");
        if (found->second.received != found->second.size) throw WorkspaceFailure(Code::invalid, "incomplete");
        found->second.busy = true;
        upload = found->second;
    }
    std::optional<std::string> landed;
    try {
        for (int n = 1; n <= maxCandidates && !landed; ++n) {
            const std::string candidate = inFolder(upload.directory, candidateName(upload.name, n));
            if (WorkspaceFiles::landUpload(upload.temp, candidate)) landed = candidate;
        }
        if (!landed) throw WorkspaceFailure(Code::exists, "too many name collisions");
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (auto found = uploads_.find(uploadId); found != uploads_.end()) found->second.busy = false;
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        uploads_.erase(uploadId);
        committed_[uploadId] = Committed{*landed, clock_.now()};
    }
    writeJournalQuietly();
    return *landed;
}

void WorkspaceUploads::cancelAll() {
    std::vector<std::string> temps;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, upload] : uploads_) temps.push_back(upload.temp);
        uploads_.clear();
        committed_.clear();
        ++cancelGeneration_;
    }
    if (temps.empty()) return;
    // The journal keeps them until the next write: they may outlast a crash on their way out.
    auto remove = hooks_.removeTempFile;
    std::lock_guard lock(removersMutex_);
    if (!removers_) removers_.emplace(1);
    asio::post(removers_->executor(), [temps = std::move(temps), remove] {
        for (const auto& path : temps) {
            if (remove) remove(path);
            ::unlink(path.c_str());
        }
    });
}

}  // namespace wendro
