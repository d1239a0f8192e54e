#pragma once

// Files the phone uploads into a folder of the computer: begun with folder, name and size, sent
// in chunks at increasing offsets into a hidden temporary file in that folder, and committed to a
// free name beside it. A repeated chunk or commit is harmless; uploads idle for ten minutes are
// removed; everything in flight can be cancelled at once. Any thread may call; file work never
// holds the lock. With a journal, the temporary files in flight are listed in a private file of
// the host, so what a crash left in the user's folders is removed at the next start.

#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wendro {

class WorkspaceUploads : public std::enable_shared_from_this<WorkspaceUploads> {
public:
    static constexpr std::size_t maxUploads = 16;
    static constexpr std::int64_t maxSize = 2'147'483'648;
    static constexpr std::size_t maxChunk = 4'194'304;
    static constexpr std::chrono::seconds expiry{600};
    static constexpr int maxCandidates = 1'000;
    static constexpr std::string_view temporaryPrefix = ".wendro-upload-";

    struct Hooks {
        std::function<void()> writeChunk;
        std::function<void()> createTempFile;
        std::function<void(const std::string&)> removeTempFile;
    };

    // The sweep of idle uploads runs on `executor` every `sweepInterval` while uploads exist.
    WorkspaceUploads(asio::any_io_executor executor, Clock& clock, Clock::Duration sweepInterval = std::chrono::seconds(60),
                     Hooks hooks = {}, std::optional<std::filesystem::path> journal = std::nullopt);
    ~WorkspaceUploads();

    // Removes the temporary files that the journal lists from an earlier run; gives how many went.
    // Only regular files named as this class names them are touched. Blocks.
    std::size_t sweepLeftovers();

    // All throw WorkspaceFailure; they block (run them on the workspace executor).
    std::string begin(std::string_view directory, std::string_view name, std::int64_t size);
    std::int64_t chunk(const std::string& uploadId, std::int64_t offset, ByteView data);
    std::string commit(const std::string& uploadId);
    void cancelAll();

    // The n-th name tried for `name` (1: the name itself), within 255 bytes.
    static std::string candidateName(const std::string& name, int n);
    std::size_t count() const;

private:
    struct Upload {
        std::string directory;
        std::string name;
        std::int64_t size = 0;
        std::string temp;
        std::int64_t received = 0;
        Clock::WallTime lastActive;
        bool busy = false;
    };
    struct Committed {
        std::string path;
        Clock::WallTime at;
    };

    void purgeExpired();
    // Writes the journal with the temporary files now in flight or being created; throws
    // std::system_error when it cannot.
    void writeJournal();
    void writeJournalQuietly();
    void scheduleSweepLocked();
    static void removeFiles(const std::vector<std::string>& paths);
    // Joins the removals of cancelAll() that have finished, or all of them.

    asio::any_io_executor executor_;
    Clock& clock_;
    const Clock::Duration sweepInterval_;
    const Hooks hooks_;
    mutable std::mutex mutex_;
    std::map<std::string, Upload> uploads_;
    std::size_t reserved_ = 0;
    std::map<std::string, Committed> committed_;
    bool sweepScheduled_ = false;
    std::uint64_t cancelGeneration_ = 0;
    const std::optional<std::filesystem::path> journal_;
    std::set<std::string> beginning_;   // temporary files on record before their upload is; under mutex_
    std::mutex journalMutex_;           // one write at a time, after mutex_ is released
    std::uint64_t journalVersion_ = 0;  // under mutex_
    // The removals cancelAll() leaves to a thread, made with the first, so a slow disk never holds
    // up the caller; all of them are done by the end.
    std::mutex removersMutex_;
    std::optional<BlockingPool> removers_;
    std::uint64_t writtenJournalVersion_ = 0;  // under journalMutex_
};

}  // namespace wendro
