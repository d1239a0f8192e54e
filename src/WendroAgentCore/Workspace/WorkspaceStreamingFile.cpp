#include "WendroAgentCore/Workspace/WorkspaceStreamingFile.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/WorkspacePacket.hpp"
#include "WendroProtocol/WorkspaceRequest.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <unistd.h>

namespace wendro {

namespace {

[[noreturn]] void throwCancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace

WorkspaceStreamingFile::WorkspaceStreamingFile(UniqueFd file) {
    auto fd = std::make_shared<UniqueFd>(std::move(file));
    readBlock_ = [fd](std::size_t most) -> std::optional<Bytes> {
        Bytes buffer(most);
        for (;;) {
            const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
            if (n >= 0) {
                buffer.resize(static_cast<std::size_t>(n));
                return buffer;
            }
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
        auto bytes = readBlock_(most);
        settle();
        return bytes;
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
        return sealing->sealStreamPacket(WorkspacePacket::encode(kind, body), *context);
    };

    const std::string headerJSON = ProtocolJSON::encode(header);
    if (!co_await send(sealedPacket(WorkspacePacket::Kind::header, asBytes(headerJSON), 0))) co_return;

    std::int64_t index = 1;
    std::int64_t total = 0;
    for (;;) {
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) throwCancelled();
        auto job = [file] { return file->read(WorkspacePacket::dataChunkBytes); };
        std::optional<Bytes> chunk = co_await executor->run(std::move(job));
        if (!chunk || chunk->empty()) {
            const std::string end = ProtocolJSON::encode(WorkspaceReadEnd{total});
            co_await send(sealedPacket(WorkspacePacket::Kind::end, asBytes(end), index));
            co_return;
        }
        total += static_cast<std::int64_t>(chunk->size());
        Bytes frame = sealedPacket(WorkspacePacket::Kind::data, *chunk, index);
        chunk.reset();
        if (!co_await send(std::move(frame))) co_return;
        ++index;
    }
}

}  // namespace wendro
