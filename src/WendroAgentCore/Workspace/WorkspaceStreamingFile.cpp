#include "WendroAgentCore/Workspace/WorkspaceStreamingFile.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/WorkspacePacket.hpp"
#include "WendroProtocol/WorkspaceRequest.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <exception>
#include <vector>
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
    closeBlock_ = [fd] { fd->reset(); };
}

WorkspaceStreamingFile::~WorkspaceStreamingFile() { close(); }

std::optional<Bytes> WorkspaceStreamingFile::read(std::size_t most) {
    Bytes buffer(most);
    buffer.resize(readInto(buffer));
    return buffer;
}

std::size_t WorkspaceStreamingFile::readInto(std::span<std::uint8_t> into) {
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
        const std::size_t n = readBlock_(into);
        settle();
        return n;
    } catch (...) {
        settle();
        throw;
    }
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
    auto sealedPacket = [&](WorkspacePacket::Kind kind, ByteView body, std::int64_t index) {
        const auto context = sealing->streamPacketContext(request, index);
        if (!context) throw WorkspaceFailure(WorkspaceFailure::Code::failed);
        return SharedBytes::copyOf(sealing->sealStreamPacket(WorkspacePacket::encode(kind, body), *context));
    };

    const std::string headerJSON = ProtocolJSON::encode(header);
    if (!co_await send(sealedPacket(WorkspacePacket::Kind::header, asBytes(headerJSON), 0))) co_return;

    std::int64_t index = 1;
    std::int64_t total = 0;
    for (;;) {
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) throwCancelled();
        std::vector<std::string> contexts;
        for (std::size_t k = 0; k < chunksPerCall; ++k) {
            auto context = sealing->streamPacketContext(request, index + static_cast<std::int64_t>(k));
            if (!context) throw WorkspaceFailure(WorkspaceFailure::Code::failed);
            contexts.push_back(std::move(*context));
        }
        // Each chunk is read into its frame and sealed there, on the executor's thread: the packet
        // costs this coroutine no copy and no encryption, and the frame is not zero-filled first.
        // The chunk's place in the frame begins a cache line, which the kernel's copy needs to run
        // at full speed (it was two thirds of this thread's time a few bytes off).
        // A read that fails or ends comes after the frames read before it, which go out first.
        auto job = [file, sealing, contexts = std::move(contexts)]() -> ReadChunks {
            ReadChunks read;
            try {
                for (const auto& context : contexts) {
                    auto frame = SharedBytes::uninitialized(
                        WorkspacePacket::framedOverhead + WorkspacePacket::dataChunkBytes, WorkspacePacket::framedBodyOffset);
                    const std::size_t n = file->readInto(
                        frame.writable().subspan(WorkspacePacket::framedBodyOffset, WorkspacePacket::dataChunkBytes));
                    if (n == 0) {
                        read.ended = true;
                        break;
                    }
                    frame.shrink(sealing->sealStreamPacketInPlace(frame.writable(), WorkspacePacket::Kind::data, n, context));
                    read.frames.push_back(std::move(frame));
                }
            } catch (...) {
                read.failure = std::current_exception();
            }
            return read;
        };
        ReadChunks read = co_await executor->run(std::move(job));
        for (auto& frame : read.frames) {
            total += static_cast<std::int64_t>(frame.size() - WorkspacePacket::framedOverhead);
            if (!co_await send(std::move(frame))) co_return;
            ++index;
        }
        if (read.failure) std::rethrow_exception(read.failure);
        if (read.ended) {
            const std::string end = ProtocolJSON::encode(WorkspaceReadEnd{total});
            co_await send(sealedPacket(WorkspacePacket::Kind::end, asBytes(end), index));
            co_return;
        }
    }
}

}  // namespace wendro
