#include "WendroAgentCore/Workspace/WorkspaceStreamingFile.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/WorkspacePacket.hpp"
#include "WendroProtocol/WorkspaceRequest.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cerrno>
#include <exception>
#include <vector>
#include <sys/uio.h>
#include <unistd.h>

namespace wendro {

namespace {

[[noreturn]] void throwCancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

// Chunks read and sealed per call on the executor: every call costs a hand-over each way and a
// timer, which at one chunk a call cost the daemon more than the chunk's send.
constexpr std::size_t chunksPerCall = 4;

// What one call read: its sealed frames in order, then whether the file ended or a read failed.
struct ReadChunks {
    std::vector<SharedBytes> frames;
    bool ended = false;
    std::exception_ptr failure;
};

// A chunk is read into its frame and sealed there: the packet costs no copy, and the frame is
// not zero-filled first. The chunk's place in the frame begins a cache line, which the kernel's
// copy needs to run at full speed (it was two thirds of the reading thread's time a few bytes off).
SharedBytes newFrame() {
    return SharedBytes::uninitialized(WorkspacePacket::framedOverhead + WorkspacePacket::dataChunkBytes,
                                      WorkspacePacket::framedBodyOffset);
}

std::span<std::uint8_t> chunkOf(SharedBytes& frame) {
    return frame.writable().subspan(WorkspacePacket::framedBodyOffset, WorkspacePacket::dataChunkBytes);
}

// On the executor: one chunk a context, the first into `first`, whose first `have` bytes came
// from the page cache already.
ReadChunks readFromDisk(WorkspaceStreamingFile& file, RemoteControlSealing& sealing, const std::vector<std::string>& contexts,
                        SharedBytes first, std::size_t have) {
    ReadChunks chunks;
    try {
        for (const auto& context : contexts) {
            SharedBytes piece = first.empty() ? newFrame() : std::exchange(first, {});
            const auto chunk = chunkOf(piece);
            std::size_t n = std::exchange(have, 0);
            // Read to the chunk's end (the first one's start may have come from the page cache),
            // so packets come out whole wherever their bytes came from.
            for (std::size_t more = 1; n < chunk.size() && more > 0; n += more) more = file.readInto(chunk.subspan(n));
            if (n == 0) {
                chunks.ended = true;
                break;
            }
            piece.shrink(sealing.sealStreamPacketInPlace(piece.writable(), WorkspacePacket::Kind::data, n, context));
            chunks.frames.push_back(std::move(piece));
        }
    } catch (...) {
        chunks.failure = std::current_exception();
    }
    return chunks;
}

}  // namespace

WorkspaceStreamingFile::WorkspaceStreamingFile(UniqueFd file) {
    auto fd = std::make_shared<UniqueFd>(std::move(file));
    readBlock_ = [fd](std::span<std::uint8_t> into) -> std::size_t {
        for (;;) {
            const ssize_t n = ::read(fd->get(), into.data(), into.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) {
                const int error = errno;
                throw WorkspaceFailure(WorkspaceFailure::Code::failed, "errno " + std::to_string(error));
            }
        }
    };
    // Set once the file system said it cannot read without waiting (tmpfs, network file systems).
    auto unsupported = std::make_shared<std::atomic<bool>>(false);
    readNowBlock_ = [fd, unsupported](std::span<std::uint8_t> into) -> std::optional<std::size_t> {
        if (unsupported->load(std::memory_order_relaxed)) return std::nullopt;
        iovec piece{into.data(), into.size()};
        for (;;) {
            const ssize_t n = ::preadv2(fd->get(), &piece, 1, -1, RWF_NOWAIT);
            if (n >= 0) return static_cast<std::size_t>(n);
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN) return std::nullopt;
            if (error == EOPNOTSUPP || error == EINVAL || error == ENOSYS) {
                unsupported->store(true, std::memory_order_relaxed);
                return std::nullopt;
            }
            throw WorkspaceFailure(WorkspaceFailure::Code::failed, "errno " + std::to_string(error));
        }
    };
    closeBlock_ = [fd] { fd->reset(); };
}

WorkspaceStreamingFile::~WorkspaceStreamingFile() { close(); }

std::optional<Bytes> WorkspaceStreamingFile::read(std::size_t most) {
    Bytes buffer(most);
    buffer.resize(readInto(buffer));
    return buffer;
}

template <class Read>
auto WorkspaceStreamingFile::guarded(Read read) {
    {
        std::lock_guard lock(mutex_);
        if (closeRequested_) throwCancelled();
        ++reading_;
    }
    auto settle = [this] {
        bool closeNow = false;
        {
            std::lock_guard lock(mutex_);
            --reading_;
            if (reading_ == 0 && closeRequested_ && !closed_) closeNow = closed_ = true;
        }
        if (closeNow && closeBlock_) closeBlock_();
    };
    try {
        auto result = read();
        settle();
        return result;
    } catch (...) {
        settle();
        throw;
    }
}

std::size_t WorkspaceStreamingFile::readInto(std::span<std::uint8_t> into) {
    return guarded([&] { return readBlock_(into); });
}

WorkspaceStreamingFile::Cached WorkspaceStreamingFile::readCached(std::span<std::uint8_t> into) {
    if (!readNowBlock_) return {};
    return guarded([&] {
        Cached cached;
        while (cached.bytes < into.size()) {
            const auto n = readNowBlock_(into.subspan(cached.bytes));
            if (!n) return cached;
            if (*n == 0) break;
            cached.bytes += *n;
        }
        cached.finished = true;
        return cached;
    });
}

void WorkspaceStreamingFile::close() {
    bool closeNow = false;
    {
        std::lock_guard lock(mutex_);
        closeRequested_ = true;
        if (reading_ == 0 && !closed_) closeNow = closed_ = true;
    }
    if (closeNow && closeBlock_) closeBlock_();
}

asio::awaitable<void> streamWorkspaceFile(std::shared_ptr<WorkspaceStreamingFile> file, WorkspaceFileHeader header,
                                          OpenedRequest request, std::shared_ptr<RemoteControlSealing> sealing,
                                          std::shared_ptr<WorkspaceBlockingExecutor> executor,
                                          WorkspaceHTTPResponse::StreamSend send) {
    // Whatever happens the file is closed; a read still running on the executor closes it
    // when it returns.
    struct Closer {
        std::shared_ptr<WorkspaceStreamingFile> file;
        ~Closer() { file->close(); }
    } closer{file};

    if (!request.channel) throw WorkspaceFailure(WorkspaceFailure::Code::failed);
    auto contextOf = [&](std::int64_t index) {
        auto context = sealing->streamPacketContext(request, index);
        if (!context) throw WorkspaceFailure(WorkspaceFailure::Code::failed);
        return std::move(*context);
    };
    auto sealedPacket = [&](WorkspacePacket::Kind kind, ByteView body, std::int64_t index) {
        return SharedBytes::copyOf(sealing->sealStreamPacket(WorkspacePacket::encode(kind, body), contextOf(index)));
    };

    const std::string headerJSON = ProtocolJSON::encode(header);
    if (!co_await send(sealedPacket(WorkspacePacket::Kind::header, asBytes(headerJSON), 0))) co_return;

    const auto executorHere = co_await asio::this_coro::executor;
    std::int64_t index = 1;
    std::int64_t total = 0;
    for (;;) {
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) throwCancelled();
        SharedBytes frame = newFrame();
        const WorkspaceStreamingFile::Cached cached = file->readCached(chunkOf(frame));
        ReadChunks read;
        if (cached.finished) {
            // In the page cache: read, sealed and handed to the tunnel here, and sent by it on this
            // thread while the chunk is still in this core's cache. Handing chunks from a reading
            // thread to the sending one cost about a quarter more CPU than the whole read.
            if (cached.bytes == 0) read.ended = true;
            else {
                frame.shrink(sealing->sealStreamPacketInPlace(frame.writable(), WorkspacePacket::Kind::data, cached.bytes,
                                                              contextOf(index)));
                read.frames.push_back(std::move(frame));
            }
        } else {
            // The disk is needed: the rest of this chunk and the next few are read and sealed on
            // the executor, a call for several chunks since each costs a hand-over each way and a
            // timer. A read that fails or ends comes after the frames read before it, which go
            // out first.
            std::vector<std::string> contexts;
            for (std::size_t k = 0; k < chunksPerCall; ++k) contexts.push_back(contextOf(index + static_cast<std::int64_t>(k)));
            auto job = [file, sealing, contexts = std::move(contexts), first = std::move(frame),
                        have = cached.bytes]() mutable {
                return readFromDisk(*file, *sealing, contexts, std::move(first), have);
            };
            read = co_await executor->run(std::move(job));
        }
        for (auto& sent : read.frames) {
            total += static_cast<std::int64_t>(sent.size() - WorkspacePacket::framedOverhead);
            if (!co_await send(std::move(sent))) co_return;
            ++index;
        }
        if (read.failure) std::rethrow_exception(read.failure);
        if (read.ended) {
            const std::string end = ProtocolJSON::encode(WorkspaceReadEnd{total});
            co_await send(sealedPacket(WorkspacePacket::Kind::end, asBytes(end), index));
            co_return;
        }
        // Whatever waits on this thread goes before the next chunk: the tunnel's write of this
        // one, a keystroke and its echo.
        co_await asio::post(executorHere, asio::use_awaitable);
    }
}

}  // namespace wendro
