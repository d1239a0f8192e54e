#pragma once
// The Beast WebSocket connection shared by the plain and the TLS transport, each instantiated in a file
// of its own (BeastWebSocketPlain.cpp, BeastWebSocketTLS.cpp): these are the most expensive files of the
// build, so nothing else includes this header.

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Network/BeastWebSocketTransport.hpp"
#include "WendroConnectorKit/Network/WebSocketClientFrame.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Runtime/AwaitOn.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Runtime/SerialGate.hpp"
#include "WendroConnectorKit/Runtime/TimerRearm.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace wendro::beastws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

inline constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

inline std::chrono::steady_clock::duration seconds(double s) {
    s = std::min(std::max(s, 0.0), 1e9);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

struct Target {
    bool secure = false;
    std::string host;  // without brackets
    std::uint16_t port = 0;
    std::string hostHeader;
    std::string requestTarget;
    bool ipLiteral = false;
    std::string url;
};

// Asks the http(s) form of the URL for the status that a failed upgrade could not tell.
asio::awaitable<std::optional<int>> probeStatusInBackground(std::string url, std::map<std::string, std::string> headers,
                                                            std::optional<std::string> caFile);

// The stream beneath Beast's. Beast writes frames of its own from its reads (the pong to a ping,
// the close it answers) under a lock it keeps to itself; the connection writes its data frames
// here itself (masked where they lie, header and payload in one send). This layer keeps the two
// apart: each write of Beast's goes out whole, and waits while one of the connection's is under way.
template <class Next>
class FrameOrderedStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit FrameOrderedStream(Args&&... args) : next_(std::forward<Args>(args)...), wake_(next_.get_executor()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
    }

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(BeastWrite<ConstBuffers>{this, buffers},
                                                                                        token, next_);
    }

    // The connection's own frames, written whole once no write of Beast's is under way, at most
    // `mostPerSend` bytes a send. On the connection's strand, with its writes to Beast held back
    // (WriteGate).
    static constexpr std::size_t usualSendBytes = 65'536;  // as Asio's own writes cut them
    template <class ConstBuffers>
    asio::awaitable<boost::system::error_code> writeOwn(const ConstBuffers& buffers, std::size_t mostPerSend = usualSendBytes) {
        while (beastWrites_ > 0) co_await wake_.async_wait(tuple);
        if (tornDown_) co_return asio::error::broken_pipe;
        ownWriting_ = true;
        auto most = [mostPerSend](const boost::system::error_code& e, std::size_t) -> std::size_t {
            return e ? 0 : mostPerSend;
        };
        auto [ec, n] = co_await asio::async_write(next_, buffers, most, tuple);
        ownWriting_ = false;
        wake_.cancel();
        co_return ec;
    }

    // Over plain TCP with nothing else being written, the connection's frame can be handed to the
    // socket at once (writeOwnNow), without waiting for it.
    static constexpr bool plainTCP = requires(Next & next) { next.socket().native_handle(); };
    bool canWriteOwnNow() {
        return plainTCP && beastWrites_ == 0 && !ownWriting_ && !tornDown_ && beast::get_lowest_layer(next_).socket().is_open();
    }
    // How many bytes the socket took, or `ec` when it failed. A frame taken in part holds Beast's
    // writes back until finishOwn() has written the rest.
    std::size_t writeOwnNow(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec) {
        std::array<iovec, 4> pieces{};
        std::size_t total = 0;
        std::size_t count = 0;
        for (const auto& buffer : buffers.first(std::min(buffers.size(), pieces.size()))) {
            pieces[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
            total += buffer.size();
        }
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = count;
        ssize_t sent = 0;
        do {
            sent = ::sendmsg(beast::get_lowest_layer(next_).socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            ec.assign(errno, boost::system::system_category());
            return 0;
        }
        const std::size_t taken = sent < 0 ? 0 : static_cast<std::size_t>(sent);
        if (taken < total) ownWriting_ = true;
        return taken;
    }
    // The rest of a frame that writeOwnNow() wrote in part.
    asio::awaitable<boost::system::error_code> finishOwn(asio::const_buffer rest) {
        auto [ec, n] = co_await asio::async_write(next_, rest, tuple);
        ownWriting_ = false;
        wake_.cancel();
        co_return ec;
    }

    // Beast's teardown (after a close) waits for the connection's frame, and none follows it.
    template <class Handler>
    friend void async_teardown(beast::role_type role, FrameOrderedStream& stream, Handler&& handler) {
        asio::async_compose<Handler, void(boost::system::error_code)>(Teardown{&stream, role}, handler, stream.next_);
    }
    friend void teardown(beast::role_type role, FrameOrderedStream& stream, boost::system::error_code& ec) {
        stream.tornDown_ = true;
        using beast::websocket::teardown;
        teardown(role, stream.next_, ec);
    }

private:
    template <class ConstBuffers>
    struct BeastWrite {
        FrameOrderedStream* stream;
        ConstBuffers buffers;
        bool writing = false;
        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (writing) {
                if (--stream->beastWrites_ == 0) stream->wake_.cancel();
                self.complete(ec, n);
                return;
            }
            if (stream->ownWriting_) {
                stream->wake_.async_wait(std::move(self));
                return;
            }
            writing = true;
            ++stream->beastWrites_;
            asio::async_write(stream->next_, buffers, std::move(self));
        }
    };

    struct Teardown {
        FrameOrderedStream* stream;
        beast::role_type role;
        bool started = false;
        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}) {
            if (started) {
                self.complete(ec);
                return;
            }
            if (stream->ownWriting_) {
                stream->wake_.async_wait(std::move(self));
                return;
            }
            started = true;
            stream->tornDown_ = true;
            using beast::websocket::async_teardown;
            async_teardown(role, stream->next_, std::move(self));
        }
    };

    Next next_;
    asio::steady_timer wake_;  // never expires: cancelled to wake whoever waits for the other side
    int beastWrites_ = 0;
    bool ownWriting_ = false;
    bool tornDown_ = false;
};

template <class Stream>
using WebSocketOver = websocket::stream<FrameOrderedStream<Stream>>;

// Serialises the writes of one connection (messages, pings, the close frame); used on its strand only.
using WriteGate = SerialGate;

template <class Stream>
class BeastConnection : public std::enable_shared_from_this<BeastConnection<Stream>> {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    template <class... Args>
    BeastConnection(Strand strand, BeastWebSocketTransport::Options options, Args&&... args)
        : strand_(std::move(strand)), options_(std::move(options)), ws_(std::forward<Args>(args)...) {}

    Strand strand_;
    BeastWebSocketTransport::Options options_;
    websocket::stream<FrameOrderedStream<Stream>> ws_;
    bool unsentLimited_ = false;  // on the strand
    std::optional<std::string> relayVersion_;
    std::shared_ptr<ssl::context> tls_;  // the TLS stream refers to it

    struct Message {
        bool binary;
        std::string data;
    };
    std::deque<Message> inbox_;
    std::size_t inboxBytes_ = 0;
    std::exception_ptr ended_;
    std::shared_ptr<OneShotContinuation<void>> reader_;  // a receive() waiting for a message
    std::shared_ptr<OneShotContinuation<void>> resume_;  // the read loop paused for a full inbox
    std::uint64_t messagesRead_ = 0;
    std::uint64_t readPauses_ = 0;  // times the read loop stopped for a full inbox
    std::vector<std::shared_ptr<OneShotContinuation<void>>> pings_;
    WriteGate gate_;

    // A binary message as its two parts, written as one without joining them.
    struct Outgoing {
        std::string head;
        SharedBytes body;
        std::size_t size() const { return head.size() + body.size(); }
    };
    bool closing_ = false;

    // sendData()'s messages waiting for the connection's writer (Options::queuedWriteBytes). The
    // senders run on their own threads, so this has a lock of its own.
    struct Outbox {
        std::mutex mutex;
        std::deque<Outgoing> messages;
        std::deque<Outgoing> urgent;  // taken before `messages`
        std::size_t bytes = 0;        // waiting (urgent or not), and those being written
        std::size_t urgentBytes = 0;  // of `bytes`, the urgent ones
        bool writing = false;         // drainOutbox runs on the strand
        bool broken = false;
        std::vector<std::shared_ptr<OneShotContinuation<void>>> waitingForRoom;
    };
    Outbox outbox_;

    // Under outbox_.mutex: no further message is taken, and what waits is dropped.
    std::vector<std::shared_ptr<OneShotContinuation<void>>> breakOutboxLocked() {
        outbox_.broken = true;
        for (const auto& m : outbox_.messages) outbox_.bytes -= m.size();
        for (const auto& m : outbox_.urgent) {
            outbox_.bytes -= m.size();
            outbox_.urgentBytes -= m.size();
        }
        outbox_.messages.clear();
        outbox_.urgent.clear();
        return std::exchange(outbox_.waitingForRoom, {});
    }

    void abort() {
        std::vector<std::shared_ptr<OneShotContinuation<void>>> waiting;
        {
            std::lock_guard lock(outbox_.mutex);
            waiting = breakOutboxLocked();
        }
        for (auto& w : waiting) w->resumeReturning();
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
        // A read loop paused for a full inbox would wait for ever: let it read, fail and end.
        if (auto paused = std::exchange(resume_, nullptr)) paused->resumeReturning();
    }

    void startReading() {
        ws_.control_callback([weak = this->weak_from_this()](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::pong) return;
            if (auto self = weak.lock()) {
                auto waiters = std::move(self->pings_);
                self->pings_.clear();
                for (auto& w : waiters) w->resumeReturning();
            }
        });
        // Not awaited: it ends with the socket, which close() and the connection's end shut.
        asio::co_spawn(strand_, readLoop(this->shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> readLoop(std::shared_ptr<BeastConnection> self) {
        for (;;) {
            // Bounded by count and by bytes: a peer that sends faster than we read waits.
            if (self->inbox_.size() >= 64 || self->inboxBytes_ >= self->options_.maxMessageSize) {
                auto paused = OneShotContinuation<void>::create();
                self->resume_ = paused;
                ++self->readPauses_;
                co_await paused->value();
                if (self->resume_ == paused) self->resume_.reset();
            }
            beast::flat_buffer buffer;
            auto [ec, n] = co_await self->ws_.async_read(buffer, tuple);
            if (ec) {
                auto reason = self->ws_.reason();
                if (ec == websocket::error::closed)
                    self->ended_ = std::make_exception_ptr(
                        WebSocketClosed(reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code),
                                        utf8Replacing(std::string(reason.reason.data(), reason.reason.size()))));
                else self->ended_ = std::make_exception_ptr(WebSocketClosed(1006, ""));
                auto pings = std::move(self->pings_);
                self->pings_.clear();
                for (auto& p : pings) p->resumeThrowing(WebSocketClosed(1006, ""));
                if (auto r = std::exchange(self->reader_, nullptr)) r->resumeReturning();
                self->abort();
                co_return;
            }
            self->inboxBytes_ += buffer.size();
            ++self->messagesRead_;
            self->inbox_.push_back(Message{self->ws_.got_binary(), beast::buffers_to_string(buffer.data())});
            if (auto r = std::exchange(self->reader_, nullptr)) r->resumeReturning();
        }
    }

    static asio::awaitable<std::string> receiveOnStrand(std::shared_ptr<BeastConnection> self, bool asText) {
        while (self->inbox_.empty()) {
            if (self->ended_) std::rethrow_exception(self->ended_);
            self->reader_ = OneShotContinuation<void>::create();
            auto waiting = self->reader_;
            co_await waiting->value();
        }
        Message message = std::move(self->inbox_.front());
        self->inbox_.pop_front();
        self->inboxBytes_ -= message.data.size();
        if (self->resume_ && self->inbox_.size() < 8 && self->inboxBytes_ < self->options_.maxMessageSize / 2)
            self->resume_->resumeReturning();
        co_return asText&& message.binary ? utf8Replacing(message.data) : std::move(message.data);
    }

    // One message framed here, as the outbox's writer frames its batches: Beast's own write would
    // mask a copy of it through several layers of composed operations, for every event and line.
    static asio::awaitable<void> sendOnStrand(std::shared_ptr<BeastConnection> self, Outgoing data, bool binary) {
        co_await self->gate_.acquire();
        boost::system::error_code ec = asio::error::broken_pipe;
        if (!self->closing_ && !self->ended_ && self->ws_.is_open()) {
            std::array<std::uint8_t, WebSocketClientFrame::maxHeaderBytes> header;
            std::unique_ptr<std::uint8_t[]> copy;
            std::array<asio::const_buffer, 3> buffers;
            std::size_t count = 0;
            frameMessage(data, binary ? WebSocketClientFrame::binaryOpcode : WebSocketClientFrame::textOpcode, header, copy,
                         [&](asio::const_buffer buffer) { buffers[count++] = buffer; });
            ec = co_await self->ws_.next_layer().writeOwn(buffers);
        }
        self->gate_.release();
        if (ec) throw boost::system::system_error(ec);
    }

    // A text message from a caller already on the connection's strand, while nothing else is being
    // written or waits to be: framed and handed to the socket here, without the hop to the strand
    // and back. False when it cannot go so (send it as usual). Else `rest` holds what the socket
    // did not take at once, to go out with finishOnStrand() before anything else.
    bool sendNow(Outgoing& data, std::string& rest) {
        if (!strand_.running_in_this_thread() || closing_ || ended_ || !ws_.is_open()) return false;
        if (!ws_.next_layer().canWriteOwnNow() || !gate_.tryAcquire()) return false;
        std::array<std::uint8_t, WebSocketClientFrame::maxHeaderBytes> header;
        std::unique_ptr<std::uint8_t[]> copy;
        std::array<asio::const_buffer, 3> buffers;
        std::size_t count = 0;
        frameMessage(data, WebSocketClientFrame::textOpcode, header, copy,
                     [&](asio::const_buffer buffer) { buffers[count++] = buffer; });
        const std::span<const asio::const_buffer> pieces(buffers.data(), count);
        boost::system::error_code ec;
        const std::size_t taken = ws_.next_layer().writeOwnNow(pieces, ec);
        if (ec) {
            gate_.release();
            throw boost::system::system_error(ec);
        }
        if (taken == asio::buffer_size(pieces)) {
            gate_.release();
            return true;
        }
        // The socket is full: rare enough that the rest may be copied.
        beast::buffers_suffix<std::span<const asio::const_buffer>> left(pieces);
        left.consume(taken);
        rest = beast::buffers_to_string(left);
        return true;
    }
    static asio::awaitable<void> finishOnStrand(std::shared_ptr<BeastConnection> self, std::string rest) {
        const boost::system::error_code ec = co_await self->ws_.next_layer().finishOwn(asio::buffer(rest));
        self->gate_.release();
        if (ec) throw boost::system::system_error(ec);
    }

    // Frames one message where it lies: the header into `header`, the head masked in place, the
    // body masked in place where `m` holds its last copy, else masked into `copy`; hands each
    // piece to `add` in order.
    template <class Add>
    static void frameMessage(Outgoing& m, std::uint8_t opcode,
                             std::array<std::uint8_t, WebSocketClientFrame::maxHeaderBytes>& header,
                             std::unique_ptr<std::uint8_t[]>& copy, Add&& add) {
        const auto key = WebSocketClientFrame::newMaskKey();
        add(asio::const_buffer(header.data(), WebSocketClientFrame::writeHeader(header, opcode, m.size(), key)));
        auto head = std::span(reinterpret_cast<std::uint8_t*>(m.head.data()), m.head.size());
        WebSocketClientFrame::mask(head, key, 0);
        if (!head.empty()) add(asio::const_buffer(head.data(), head.size()));
        if (m.body.empty()) return;
        if (auto sole = m.body.writableIfSole(); !sole.empty()) {
            WebSocketClientFrame::mask(sole, key, head.size());
            add(asio::const_buffer(sole.data(), sole.size()));
        } else {
            copy = std::make_unique_for_overwrite<std::uint8_t[]>(m.body.size());
            WebSocketClientFrame::maskCopy(m.body.bytes(), copy.get(), key, head.size());
            add(asio::const_buffer(copy.get(), m.body.size()));
        }
    }

    // On the sender's own executor: queues the message and returns without waiting for the
    // strand, unless the outbox is full. Only a writer that is not running yet is started, so a
    // burst of messages costs one hand-over to the network thread. It is posted, never run
    // inline: where sender and connection share a thread, the sender goes on to read and seal its
    // next piece before this one's send takes the thread.
    // An urgent message goes ahead of the others that wait, and has room of its own: a keystroke's
    // echo does not wait behind (or for) a streamed read's chunks.
    static asio::awaitable<void> sendQueued(std::shared_ptr<BeastConnection> self, Outgoing data, bool urgent = false) {
        auto& box = self->outbox_;
        for (;;) {
            std::shared_ptr<OneShotContinuation<void>> room;
            bool startWriter = false;
            {
                std::lock_guard lock(box.mutex);
                if (box.broken) throw boost::system::system_error(asio::error::broken_pipe);
                const std::size_t used = urgent ? box.urgentBytes : box.bytes - box.urgentBytes;
                if (used < self->options_.queuedWriteBytes) {
                    box.bytes += data.size();
                    if (urgent) box.urgentBytes += data.size();
                    (urgent ? box.urgent : box.messages).push_back(std::move(data));
                    startWriter = !std::exchange(box.writing, true);
                } else {
                    room = OneShotContinuation<void>::create();
                    box.waitingForRoom.push_back(room);
                }
            }
            if (!room) {
                if (startWriter)
                    // Not awaited: the writer ends once the outbox is empty or the socket is broken.
                    asio::post(self->strand_, [self] { asio::co_spawn(self->strand_, drainOutbox(self), asio::detached); });
                co_return;
            }
            co_await room->value();
        }
    }

    // What one batch of outbox messages goes out as: per message its frame header and masked head,
    // then its body, masked where it lies when the outbox held its last copy, else masked into a
    // copy; all of it in one gathered send.
    struct FrameBatch {
        static constexpr std::size_t mostMessages = 16;  // three buffers each, within one sendmsg
        static constexpr std::size_t mostBytes = 1 << 20;
        std::vector<Outgoing> messages;
        std::vector<std::array<std::uint8_t, WebSocketClientFrame::maxHeaderBytes>> headers;
        std::vector<std::unique_ptr<std::uint8_t[]>> copies;
        std::vector<asio::const_buffer> buffers;
        std::size_t bytes = 0;
        std::size_t urgentBytes = 0;

        // Takes messages from the front of `from` while the batch has room.
        void take(std::deque<Outgoing>& from, bool urgent) {
            while (!from.empty() && messages.size() < mostMessages &&
                   (messages.empty() || bytes + from.front().size() <= mostBytes)) {
                bytes += from.front().size();
                if (urgent) urgentBytes += from.front().size();
                messages.push_back(std::move(from.front()));
                from.pop_front();
            }
        }

        void frame() {
            headers.resize(messages.size());
            buffers.clear();
            for (std::size_t i = 0; i < messages.size(); ++i) {
                std::unique_ptr<std::uint8_t[]> copy;
                frameMessage(messages[i], WebSocketClientFrame::binaryOpcode, headers[i], copy,
                             [&](asio::const_buffer buffer) { buffers.push_back(buffer); });
                if (copy) copies.push_back(std::move(copy));
            }
        }
        void clear() {
            messages.clear();
            copies.clear();
            buffers.clear();
            bytes = 0;
            urgentBytes = 0;
        }
    };

    // From the first urgent message on, at most Options::unsentWriteBytes wait unsent in the socket.
    // Not before: with no urgent message to go ahead, a full socket buffer keeps a bulk stream
    // going while a busy machine is slow to wake the writer (a quarter of the rate at load 25).
    void limitUnsent() {
        if (unsentLimited_ || options_.unsentWriteBytes == 0) return;
        unsentLimited_ = true;
        // Best effort: without it the socket only holds more ahead of an urgent message.
        const int most = static_cast<int>(std::min<std::size_t>(options_.unsentWriteBytes, INT_MAX));
        ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &most, sizeof most);
    }

    static asio::awaitable<void> drainOutbox(std::shared_ptr<BeastConnection> self) {
        auto& box = self->outbox_;
        FrameBatch batch;
        for (;;) {
            {
                std::lock_guard lock(box.mutex);
                if (box.broken || (box.messages.empty() && box.urgent.empty())) {
                    box.writing = false;
                    co_return;
                }
                batch.take(box.urgent, true);
                batch.take(box.messages, false);
            }
            if (batch.urgentBytes > 0) self->limitUnsent();
            boost::system::error_code ec = asio::error::broken_pipe;
            if (!self->closing_ && !self->ended_) {
                co_await self->gate_.acquire();
                if (!self->closing_ && !self->ended_) {
                    batch.frame();
                    // A bulk batch goes in one send where the socket takes it: cut at 64 KiB, each
                    // 256 KiB piece of a read cost five sends and five trips through the event loop.
                    // Once a terminal's frames go through, the usual cut stays, so the terminal's
                    // own steps on this thread (its keys, its output) run between the sends.
                    ec = co_await self->ws_.next_layer().writeOwn(
                        batch.buffers, self->unsentLimited_ ? FrameOrderedStream<Stream>::usualSendBytes
                                                            : std::numeric_limits<std::size_t>::max());
                }
                self->gate_.release();
            }
            std::vector<std::shared_ptr<OneShotContinuation<void>>> waiting;
            {
                std::lock_guard lock(box.mutex);
                box.bytes -= batch.bytes;
                box.urgentBytes -= batch.urgentBytes;
                batch.clear();  // the bodies' buffers go back before the next ones are taken
                if (ec) waiting = self->breakOutboxLocked();
                else if (box.bytes - box.urgentBytes < self->options_.queuedWriteBytes ||
                         box.urgentBytes < self->options_.queuedWriteBytes)
                    waiting = std::exchange(box.waitingForRoom, {});
            }
            for (auto& w : waiting) w->resumeReturning();
        }
    }

    // The pong comes after whatever the peer sent before it: while its messages keep coming in,
    // the peer is there and the wait goes on. And while the inbox is full (the caller busy with
    // what it has) nothing is read at all: the pong may sit in the socket behind the peer's
    // earlier messages, so that time is ours, not the peer's silence. So this is no one-shot
    // deadline (withTimeout): each time the timer fires with new messages read, or with the
    // reading paused since it was set, it starts over; only a whole time-out of reading without
    // a message or the pong ends the connection.
    struct ReadMark {
        std::uint64_t messages;
        std::uint64_t pauses;
        bool operator==(const ReadMark&) const = default;
    };
    ReadMark readMark() const { return {messagesRead_, readPauses_}; }

    static void awaitPong(asio::steady_timer& timer, std::shared_ptr<OneShotContinuation<void>> box,
                          std::weak_ptr<BeastConnection> weak, double timeout, ReadMark before) {
        timer.expires_after(seconds(timeout));
        timer.async_wait([&timer, box, weak, timeout, before](const boost::system::error_code& ec) {
            if (ec) return;
            auto self = weak.lock();
            if (self && !box->isFinished() && (self->resume_ || self->readMark() != before)) {
                awaitPong(timer, box, weak, timeout, self->readMark());
                return;
            }
            if (box->resumeThrowing(URLError(URLError::timedOut)) && self) self->abort();
        });
    }

    static asio::awaitable<void> pingOnStrand(std::shared_ptr<BeastConnection> self) {
        if (self->ended_) std::rethrow_exception(self->ended_);
        auto box = OneShotContinuation<void>::create();
        self->pings_.push_back(box);
        asio::steady_timer timer(self->strand_);
        awaitPong(timer, box, self->weak_from_this(), self->options_.pongTimeout, self->readMark());
        co_await self->gate_.acquire();
        auto [ec] = co_await self->ws_.async_ping({}, tuple);
        self->gate_.release();
        if (ec) box->resumeThrowing(boost::system::system_error(ec));
        std::exception_ptr failure;
        try {
            co_await box->value();
        } catch (...) {
            failure = std::current_exception();
        }
        timer.cancel();
        rearmReactorTimer(timer.get_executor());
        if (failure) std::rethrow_exception(failure);
    }

    // True when the peer answered the close frame sent here.
    static asio::awaitable<bool> closeOnStrand(std::shared_ptr<BeastConnection> self, bool withFrame,
                                               double waitSeconds = closeAnswerWaitSeconds) {
        if (self->closing_) co_return false;
        self->closing_ = true;
        bool answered = false;
        if (withFrame && !self->ended_ && self->ws_.is_open()) {
            asio::steady_timer timer(self->strand_);
            timer.expires_after(seconds(waitSeconds));
            timer.async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
                if (auto s = weak.lock(); s && !ec) s->abort();
            });
            co_await self->gate_.acquire();
            auto [ec] = co_await self->ws_.async_close(websocket::close_code::normal, tuple);
            self->gate_.release();
            timer.cancel();
            // With the read loop's read under way the close may end as aborted once that read took
            // the peer's answer; the answer's code is there either way.
            answered = !ec || self->ws_.reason().code != websocket::close_code::none;
        }
        self->abort();
        co_return answered;
    }
};

// What callers hold: dropping it closes the connection, whose own coroutines keep it alive otherwise.
template <class Stream>
class ConnectionHandle final : public WebSocketConnection {
public:
    using Impl = BeastConnection<Stream>;
    explicit ConnectionHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    ~ConnectionHandle() override { close(); }

    // Waits on the connection's strand end by their own outcome, and close() ends every one of them
    // with an error; no cancellation crosses to the strand.
    asio::awaitable<void> send(std::string text) override {
        // Built in a statement of its own (a GCC 12 trap with temporaries under co_await).
        typename Impl::Outgoing message{std::move(text), {}};
        std::string rest;
        if (impl_->sendNow(message, rest)) {
            if (!rest.empty())
                co_await awaitOnIgnoringCancellation(impl_->strand_, Impl::finishOnStrand(impl_, std::move(rest)));
            co_return;
        }
        co_await awaitOnIgnoringCancellation(impl_->strand_, Impl::sendOnStrand(impl_, std::move(message), false));
    }
    asio::awaitable<std::string> receive() override {
        co_return co_await awaitOnIgnoringCancellation(impl_->strand_, Impl::receiveOnStrand(impl_, true));
    }
    asio::awaitable<void> ping() override { co_await awaitOnIgnoringCancellation(impl_->strand_, Impl::pingOnStrand(impl_)); }
    void close() override {
        // close() returns at once by contract; the close runs on the strand and holds what it closes.
        asio::co_spawn(impl_->strand_, Impl::closeOnStrand(impl_, impl_->options_.closeFrameOnClose), asio::detached);
    }
    asio::awaitable<bool> closeConfirmed(double waitSeconds) override {
        co_return co_await awaitOnIgnoringCancellation(impl_->strand_, Impl::closeOnStrand(impl_, true, waitSeconds));
    }
    std::optional<std::string> relayProtocolVersion() const override { return impl_->relayVersion_; }
    asio::awaitable<void> sendData(std::string bytes) override {
        SharedBytes none;
        co_await sendData(std::move(bytes), std::move(none));
    }
    asio::awaitable<void> sendData(std::string head, SharedBytes body) override {
        typename Impl::Outgoing message{std::move(head), std::move(body)};
        if (impl_->options_.queuedWriteBytes > 0) {
            co_await Impl::sendQueued(impl_, std::move(message));
            co_return;
        }
        co_await awaitOnIgnoringCancellation(impl_->strand_, Impl::sendOnStrand(impl_, std::move(message), true));
    }
    asio::awaitable<void> sendUrgentData(std::string bytes) override {
        typename Impl::Outgoing message{std::move(bytes), {}};
        if (impl_->options_.queuedWriteBytes > 0) {
            co_await Impl::sendQueued(impl_, std::move(message), true);
            co_return;
        }
        co_await awaitOnIgnoringCancellation(impl_->strand_, Impl::sendOnStrand(impl_, std::move(message), true));
    }
    asio::awaitable<std::string> receiveData() override {
        co_return co_await awaitOnIgnoringCancellation(impl_->strand_, Impl::receiveOnStrand(impl_, false));
    }

private:
    std::shared_ptr<Impl> impl_;
};

struct Watchdog {
    explicit Watchdog(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool fired = false;
};

// Connects, runs the layer's own handshake (TLS or none), upgrades and checks the relay. Layer names the
// stream type and its handshake: `using Stream = ...; static asio::awaitable<void> handshake(WebSocketOver<Stream>&, target)`.
template <class Layer, class Stream = typename Layer::Stream>
asio::awaitable<std::shared_ptr<WebSocketConnection>> openOn(std::shared_ptr<BeastConnection<Stream>> conn, Target target,
                                                             std::map<std::string, std::string> headers,
                                                             std::shared_ptr<ssl::context> tls) {
    conn->tls_ = std::move(tls);
    auto& ws = conn->ws_;
    const auto& options = conn->options_;
    auto watchdog = std::make_shared<Watchdog>(conn->strand_);
    watchdog->timer.expires_after(seconds(options.handshakeTimeout));
    watchdog->timer.async_wait([watchdog, weak = conn->weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        watchdog->fired = true;
        if (auto c = weak.lock()) c->abort();
    });

    std::exception_ptr failure;
    std::optional<int> status;
    websocket::response_type response;
    try {
        tcp::resolver resolver(conn->strand_);
        auto [rec, endpoints] = co_await resolver.async_resolve(target.host, std::to_string(target.port), tuple);
        if (rec) throw boost::system::system_error(rec);
        auto [cec, endpoint] = co_await asio::async_connect(beast::get_lowest_layer(ws).socket(), endpoints, tuple);
        if (cec) throw boost::system::system_error(cec);
        // Frames are small and come in bursts (a result, then the events it caused): without
        // this, each one after the first waits for the peer's delayed acknowledgement (~40 ms).
        boost::system::error_code nodelay;
        beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nodelay);
        co_await Layer::handshake(ws, target);
        ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
            for (const auto& [name, value] : headers) {
                if (UnicodeText::asciiLowercased(name) == "host") continue;
                request.set(name, value);
            }
        }));
        ws.read_message_max(options.maxMessageSize);
        ws.write_buffer_bytes(std::max<std::size_t>(options.writeBufferBytes, 8));
        ws.auto_fragment(false);
        auto [wec] = co_await ws.async_handshake(response, target.hostHeader, target.requestTarget, tuple);
        if (wec) {
            // Beast marks "no reply read" as a bare 500; a real reply has header fields.
            bool replied = response.result_int() != 500 || response.begin() != response.end();
            if (replied) status = static_cast<int>(response.result_int());
            throw boost::system::system_error(wec);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    watchdog->timer.cancel();
    rearmReactorTimer(watchdog->timer.get_executor());
    if (failure) {
        bool timedOut = watchdog->fired;
        conn->abort();
        if (timedOut) throw WebSocketHandshakeFailed(status, std::make_exception_ptr(URLError(URLError::timedOut)));
        if (!status && options.probeStatusOnFailure)
            status = co_await probeStatusInBackground(target.url, headers, options.caFile);
        throw WebSocketHandshakeFailed(status, failure);
    }

    if (auto it = response.find("X-Protocol-Version"); it != response.end()) conn->relayVersion_ = std::string(it->value());
    conn->startReading();
    auto handle = std::make_shared<ConnectionHandle<Stream>>(conn);
    if (options.pingAfterHandshake) {
        try {
            co_await handle->ping();
        } catch (...) {
            conn->abort();
            throw WebSocketHandshakeFailed(101, std::current_exception());
        }
    }
    if (options.minimumRelayVersion) {
        std::optional<std::string_view> version;
        if (conn->relayVersion_) version = *conn->relayVersion_;
        if (auto verdict = ProtocolVersion::classify(101, version, *options.minimumRelayVersion)) {
            co_await asio::co_spawn(conn->strand_, BeastConnection<Stream>::closeOnStrand(conn, true), asio::use_awaitable);
            throw ProtocolIncompatibilityError(*verdict);
        }
    }
    co_return handle;
}

// One per stream type, each instantiated in its own file.
asio::awaitable<std::shared_ptr<WebSocketConnection>> openPlain(asio::strand<asio::any_io_executor> strand,
                                                                BeastWebSocketTransport::Options options, Target target,
                                                                std::map<std::string, std::string> headers);
asio::awaitable<std::shared_ptr<WebSocketConnection>> openTLS(asio::strand<asio::any_io_executor> strand,
                                                              BeastWebSocketTransport::Options options, Target target,
                                                              std::map<std::string, std::string> headers);

}  // namespace wendro::beastws
