#pragma once

// A file read to the phone as a stream of sealed packets: a header, the contents in pieces of
// 256 KiB read one at a time on the workspace executor, and an end with the byte count. Each
// packet is sealed for the request's channel with its own index, so the phone notices one that
// was dropped, repeated or moved.

#include "WendroAgentCore/Workspace/RemoteControlSealing.hpp"
#include "WendroAgentCore/Workspace/WorkspaceBlockingExecutor.hpp"
#include "WendroAgentCore/Workspace/WorkspaceHTTP.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroProtocol/WorkspaceRecords.hpp"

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

    WorkspaceStreamingFile(ReadBlock readBlock, CloseBlock closeBlock)
        : readBlock_(std::move(readBlock)), closeBlock_(std::move(closeBlock)) {}
    // Over an open file; reads with read(2), retrying interruptions.
    explicit WorkspaceStreamingFile(UniqueFd file);
    ~WorkspaceStreamingFile();

    WorkspaceStreamingFile(const WorkspaceStreamingFile&) = delete;
    WorkspaceStreamingFile& operator=(const WorkspaceStreamingFile&) = delete;

    // Nothing or no bytes: the end. operation_aborted once a close was asked for.
    std::optional<Bytes> read(std::size_t most);
    // The same read into the caller's buffer: how many bytes it holds now, 0 at the end.
    std::size_t readInto(std::span<std::uint8_t> into);
    void close();

private:
    ReadBlock readBlock_;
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
