#pragma once

// The answers to phone commands that went to the relay and are not yet known to have been read
// there, whole, so that what is answered again (on the next connection, or by the next start) is
// the answer that was given, never a guess. With a file they outlive the daemon: the file is
// rewritten whole, a while after they change and at the end of a stop, and an answer that must
// not be lost is added to its end before it goes. At most `capacity` are kept; beyond it the
// oldest goes, and the next start can only say that its command was interrupted.

#include "WendroProtocol/CommandResult.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

class RelayAnswerStore {
public:
    // As many as the ledger of accepted commands holds ids.
    static constexpr std::size_t capacity = 20'000;

    // Memory only.
    RelayAnswerStore();
    // Starts from the answers in `file`; a missing file starts empty, a damaged line is skipped.
    explicit RelayAnswerStore(std::filesystem::path file);
    ~RelayAnswerStore();

    RelayAnswerStore(const RelayAnswerStore&) = delete;
    RelayAnswerStore& operator=(const RelayAnswerStore&) = delete;

    // Thread-safe, as is everything below. `result` replaces an earlier answer of its command.
    void keep(const CommandResult& result);
    void forget(const std::string& id);
    // As keep(), before `result` goes out, and its line added to the end of the file: returns once
    // it is written there (not flushed: it outlives a kill, not the machine); without a file,
    // nothing. Until keep() says it was handed to a connection, kept() calls it unsent. Lines asked
    // for while one write runs go out together in the next. Throws std::system_error when it
    // cannot be written.
    asio::awaitable<void> keepBeforeSending(const CommandResult& result);
    // Oldest first; `earlier`: those read from the file at the start.
    struct Kept {
        CommandResult result;
        bool earlier = false;
        bool sent = true;
    };
    std::vector<Kept> kept() const;
    bool hasFile() const { return file_.has_value(); }

    // Returns once what is kept now is in the file (at once without a file or a change since the
    // last save). Throws std::system_error when it cannot be written; the change stays for the next.
    asio::awaitable<void> save();

    // One answer a line, in the protocol's form.
    static std::string encode(const std::vector<CommandResult>& results);
    static std::vector<CommandResult> decode(std::string_view text);

private:
    void keepLocked(const CommandResult& result, bool sent);
    void appendUnwritten();

    using Order = std::list<std::string>;
    struct Entry {
        CommandResult result;
        bool earlier = false;
        bool sent = true;
        Order::iterator place;
    };

    std::optional<std::filesystem::path> file_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    Order order_;  // ids, oldest first
    std::uint64_t changes_ = 0;
    std::uint64_t saved_ = 0;               // the changes in the file
    std::vector<CommandResult> unwritten_;  // for the end of the file, since the last write began
    LogRateLimiter overflowLines_{20, std::chrono::minutes(1)};
    // By the writer alone: the file open for adding lines, until the next whole write replaces it.
    UniqueFd appendTo_;
    bool endsWhole_ = true;                 // the file ends with a whole line (no torn write)
    std::unique_ptr<BlockingPool> writer_;  // one thread: the writes land in the order they began
};

}  // namespace wendro
