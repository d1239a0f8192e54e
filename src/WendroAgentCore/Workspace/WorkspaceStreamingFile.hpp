#pragma once

// A file read to the phone as a stream of sealed packets: a header, the contents in pieces of
// 256 KiB, and an end with the byte count. Each packet is sealed for the request's channel with
// its own index, so the phone notices one that was dropped, repeated or moved. A piece the page
// cache holds is read, sealed and sent on the caller's thread; one that needs the disk is read on
// the workspace executor, where a hung disk holds up nothing else.

#include "WendroProtocol/WorkspaceRecords.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroAgentCore/Workspace/RemoteControlSealing.hpp"
#include "WendroAgentCore/Workspace/WorkspaceBlockingExecutor.hpp"
#include "WendroAgentCore/Workspace/WorkspaceHTTP.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace wendro {

// Closed exactly once, never under a read that another thread still runs.
class WorkspaceStreamingFile {
public:
    // Reads at most `into.size()` bytes into it; 0 at the end.
    using ReadBlock = std::function<std::size_t(std::span<std::uint8_t> into)>;
    using CloseBlock = std::function<void()>;
    // The same read that never waits for a disk: nothing when it would.
    using ReadNowBlock = std::function<std::optional<std::size_t>(std::span<std::uint8_t> into)>;

    WorkspaceStreamingFile(ReadBlock readBlock, CloseBlock closeBlock)
        : readBlock_(std::move(readBlock)), closeBlock_(std::move(closeBlock)) {}
    WorkspaceStreamingFile(ReadBlock readBlock, ReadNowBlock readNowBlock, CloseBlock closeBlock)
        : readBlock_(std::move(readBlock)), readNowBlock_(std::move(readNowBlock)), closeBlock_(std::move(closeBlock)) {}
    // Over an open file; reads with read(2), retrying interruptions, and without waiting with
    // preadv2(2) and RWF_NOWAIT where the file system offers it.
    explicit WorkspaceStreamingFile(UniqueFd file);
    ~WorkspaceStreamingFile();

    WorkspaceStreamingFile(const WorkspaceStreamingFile&) = delete;
    WorkspaceStreamingFile& operator=(const WorkspaceStreamingFile&) = delete;

    // Nothing or no bytes: the end. operation_aborted once a close was asked for.
    std::optional<Bytes> read(std::size_t most);
    // The same read into the caller's buffer: how many bytes it holds now, 0 at the end.
    std::size_t readInto(std::span<std::uint8_t> into);
    // What the page cache holds of the next `into.size()` bytes, read into it without waiting:
    // how many bytes it holds now, and whether they finish it (full, or the file ended).
    struct Cached {
        std::size_t bytes = 0;
        bool finished = false;
    };
    Cached readCached(std::span<std::uint8_t> into);
    void close();

private:
    template <class Read>
    auto guarded(Read read);

    ReadBlock readBlock_;
    ReadNowBlock readNowBlock_;
    CloseBlock closeBlock_;
    std::mutex mutex_;
    std::int64_t reading_ = 0;
    bool closeRequested_ = false;
    bool closed_ = false;
};

// The packets of one read, each framed, through `send`; closes the file however it ends.
asio::awaitable<void> streamWorkspaceFile(std::shared_ptr<WorkspaceStreamingFile> file, WorkspaceFileHeader header,
                                          OpenedRequest request, std::shared_ptr<RemoteControlSealing> sealing,
                                          std::shared_ptr<WorkspaceBlockingExecutor> executor,
                                          WorkspaceHTTPResponse::StreamSend send);

}  // namespace wendro
