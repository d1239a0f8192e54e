#pragma once

// The far side of a preview tunnel in C++, for benchmarks whose figures should show the host's
// limit and not the fixtures relay's (Node: its threads were busier than the host's): a loopback
// listener standing in for the relay's tunnel side. The host's WebSocket at
// agent/previews/<id>/tunnel is taken here, requests go down it as the relay sends a browser's or
// the phone's, and the answers are read on a thread of the tunnel's own and handed, frame by
// frame, to whoever asked (on that thread). Any other connection is spliced to a relay given
// later (the fixtures relay), so that a real daemon keeps its session, pairing and REST calls
// there and only its tunnel comes here.

#include "WendroProtocol/PreviewTunnelFrame.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroConnectorKit/Network/WebSocketClientFrame.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"

#include "ProcessCPU.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendro::bench {

namespace farside {

inline void sendAll(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("far side: send failed");
        at += n;
        size -= static_cast<std::size_t>(n);
    }
}

inline UniqueFd connectLoopback(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("far side: cannot reach port " + std::to_string(port));
    return fd;
}

// The value of a header field of an HTTP request head (names compared without case).
inline std::optional<std::string> headerField(const std::string& head, std::string_view name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t colon = line.find(':');
        if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            value.erase(value.find_last_not_of(" \r") + 1);
            return value;
        }
        at = end;
    }
    return std::nullopt;
}

inline std::string webSocketAccept(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    return Base64::encode(ByteView(digest, length));
}

// The header of an unmasked (server) frame.
inline std::string serverFrameHeader(std::uint8_t opcode, std::size_t payloadBytes) {
    std::string header(1, static_cast<char>(0x80 | opcode));
    if (payloadBytes < 126) {
        header += static_cast<char>(payloadBytes);
    } else if (payloadBytes <= 0xffff) {
        header += static_cast<char>(126);
        header += static_cast<char>(payloadBytes >> 8);
        header += static_cast<char>(payloadBytes & 0xff);
    } else {
        header += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((payloadBytes >> shift) & 0xff);
    }
    return header;
}

}  // namespace farside

// A message's memory, which an exchange may take over instead of copying a payload out of it.
struct MessageBuffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
};

// What receives the host's frames of one exchange (a frame id), on the tunnel's reading thread.
// `payload` is valid during the call only, unless the exchange takes `message` (which holds it),
// leaving a buffer of at least the same capacity in its place.
class TunnelExchange {
public:
    virtual ~TunnelExchange() = default;
    virtual void frame(const PreviewTunnelFrame& head, std::span<const std::uint8_t> payload, MessageBuffer& message) = 0;
    // The tunnel closed before the exchange ended.
    virtual void lost() = 0;
};

// One host tunnel: frames to the host from any thread, the host's messages read on a thread of
// this tunnel's own (client frames unmasked where they land, each payload read straight from the
// socket into the message), answered pings, and each tunnel frame handed to its exchange.
class FarTunnel {
public:
    explicit FarTunnel(UniqueFd socket) : socket_(std::move(socket)) {
        int on = 1;
        ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        reader_ = std::thread([this] { read(); });
    }
    ~FarTunnel() {
        ::shutdown(socket_.get(), SHUT_RDWR);
        reader_.join();
    }
    FarTunnel(const FarTunnel&) = delete;
    FarTunnel& operator=(const FarTunnel&) = delete;

    // The reading thread's id, for its CPU time.
    pid_t readerThread() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return readerTid_ != 0; });
        return readerTid_;
    }

    void sendMessage(std::string_view message) { sendFrame(0x2, message); }

    // A request as the relay forwards one: its head, its body in data frames, its end; the answer's
    // frames go to `exchange` until it is forgotten.
    void request(std::int64_t id, const std::string& method, const std::string& path, PreviewHeaders headers,
                 std::string_view body, TunnelExchange* exchange) {
        {
            std::lock_guard lock(mutex_);
            exchanges_[id] = exchange;
        }
        sendMessage(encodeTunnelFrame(PreviewTunnelFrame::request(id, method, path, std::move(headers))));
        for (auto piece : chunked(body, PreviewTunnelFrame::maxChunkBytes)) sendMessage(encodeTunnelDataFrame(id, piece));
        sendMessage(encodeTunnelFrame(PreviewTunnelFrame::end(id)));
    }
    // A WebSocket opened at `path` as the relay opens a phone's; its frames go to `exchange`
    // until it is forgotten, and its messages go with message().
    void openWebSocket(std::int64_t id, const std::string& path, TunnelExchange* exchange) {
        {
            std::lock_guard lock(mutex_);
            exchanges_[id] = exchange;
        }
        sendMessage(encodeTunnelFrame(PreviewTunnelFrame::webSocketOpen(id, path, {}, {})));
    }
    void message(std::int64_t id, std::span<const std::uint8_t> bytes) {
        sendMessage(
            encodeTunnelFrame(PreviewTunnelFrame::webSocketMessage(id, false, std::string(bytes.begin(), bytes.end()))));
    }
    // No frame reaches the exchange once this returns (one being handed to it is waited for).
    void forget(std::int64_t id) {
        std::unique_lock lock(mutex_);
        auto found = exchanges_.find(id);
        if (found == exchanges_.end()) return;
        TunnelExchange* exchange = found->second;
        exchanges_.erase(found);
        changed_.wait(lock, [&] { return delivering_ != exchange; });
    }
    std::int64_t nextId() { return ++lastId_; }

private:
    void sendFrame(std::uint8_t opcode, std::string_view payload) {
        const std::string header = farside::serverFrameHeader(opcode, payload.size());
        std::lock_guard lock(writing_);
        farside::sendAll(socket_.get(), header.data(), header.size());
        farside::sendAll(socket_.get(), payload.data(), payload.size());
    }

    // At least `need` bytes buffered, or false at the end. It reads little ahead, so that a large
    // payload after them is read by take() straight where it goes instead of copied from here.
    bool fill(std::size_t need) {
        if (end_ - begin_ >= need) return true;
        if (buffer_.size() - begin_ < need) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        while (end_ - begin_ < need) {
            const std::size_t ahead = std::min<std::size_t>(buffer_.size() - end_, readAhead);
            const ssize_t n = ::recv(socket_.get(), buffer_.data() + end_, ahead, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            end_ += static_cast<std::size_t>(n);
        }
        return true;
    }
    // `n` bytes into `out`: what is buffered, then straight from the socket.
    bool take(std::uint8_t* out, std::size_t n) {
        const std::size_t buffered = std::min(n, end_ - begin_);
        std::memcpy(out, buffer_.data() + begin_, buffered);
        begin_ += buffered;
        if (begin_ == end_) begin_ = end_ = 0;
        for (std::size_t have = buffered; have < n;) {
            const ssize_t r = ::recv(socket_.get(), out + have, n - have, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            have += static_cast<std::size_t>(r);
        }
        return true;
    }
    std::uint8_t* room(std::size_t size) {
        if (size > message_.capacity) {
            MessageBuffer grown{nullptr, std::max(size, message_.capacity * 2)};
            grown.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(grown.capacity);
            std::memcpy(grown.bytes.get(), message_.bytes.get(), messageBytes_);
            message_ = std::move(grown);
        }
        return message_.bytes.get();
    }

    void read() {
        {
            std::lock_guard lock(mutex_);
            readerTid_ = static_cast<pid_t>(::gettid());
        }
        changed_.notify_all();
        try {
            while (readFrame()) {
            }
        } catch (const std::exception&) {
            // The host went away, or sent what no WebSocket client sends: the tunnel ends.
        }
        std::map<std::int64_t, TunnelExchange*> left;
        {
            std::lock_guard lock(mutex_);
            left.swap(exchanges_);
        }
        for (auto& [id, exchange] : left) exchange->lost();
    }

    bool readFrame() {
        if (!fill(2)) return false;
        const std::uint8_t first = buffer_[begin_];
        const std::uint8_t second = buffer_[begin_ + 1];
        const std::size_t lengthBytes = (second & 0x7f) == 126 ? 2 : (second & 0x7f) == 127 ? 8 : 0;
        const std::size_t headerBytes = 2 + lengthBytes + 4;
        if (!(second & 0x80)) throw std::runtime_error("an unmasked client frame");
        if (!fill(headerBytes)) return false;
        std::uint64_t length = second & 0x7f;
        if (lengthBytes > 0) {
            length = 0;
            for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | buffer_[begin_ + 2 + i];
        }
        if (length > (32u << 20)) throw std::runtime_error("a message too large");
        WebSocketClientFrame::MaskKey key;
        std::memcpy(key.data(), buffer_.data() + begin_ + 2 + lengthBytes, 4);
        begin_ += headerBytes;
        const std::uint8_t opcode = first & 0x0f;
        const bool final = first & 0x80;
        if (opcode >= 0x8) {  // a control frame: at most 125 bytes, never fragmented
            std::array<std::uint8_t, 125> control{};
            if (!take(control.data(), length)) return false;
            WebSocketClientFrame::mask(std::span(control.data(), length), key, 0);
            const std::string_view payload(reinterpret_cast<const char*>(control.data()), length);
            if (opcode == 0x9) sendFrame(0xA, payload);
            if (opcode == 0x8) {
                sendFrame(0x8, payload.substr(0, std::min<std::size_t>(2, payload.size())));
                return false;
            }
            return true;
        }
        std::uint8_t* into = room(messageBytes_ + length) + messageBytes_;
        if (!take(into, length)) return false;
        WebSocketClientFrame::mask(std::span(into, length), key, 0);
        messageBytes_ += length;
        if (opcode == 0x1) textMessage_ = true;
        if (!final) return true;
        const bool text = std::exchange(textMessage_, false);
        const std::size_t size = std::exchange(messageBytes_, 0);
        if (!text) deliver(std::span(message_.bytes.get(), size));
        return true;
    }

    void deliver(std::span<const std::uint8_t> message) {
        if (message.size() < 4) throw std::runtime_error("a tunnel frame without its header length");
        const std::size_t headerBytes = (std::size_t(message[0]) << 24) | (std::size_t(message[1]) << 16) |
                                        (std::size_t(message[2]) << 8) | message[3];
        if (message.size() < 4 + headerBytes) throw std::runtime_error("a truncated tunnel frame");
        // The head decoded by the host's own codec, the payload left where it lies.
        const PreviewTunnelFrame head = decodeTunnelFrame(
            std::string_view(reinterpret_cast<const char*>(message.data()), 4 + headerBytes));
        TunnelExchange* exchange = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (auto found = exchanges_.find(head.id); found != exchanges_.end()) exchange = delivering_ = found->second;
        }
        if (!exchange) return;
        exchange->frame(head, message.subspan(4 + headerBytes), message_);
        {
            std::lock_guard lock(mutex_);
            delivering_ = nullptr;
        }
        changed_.notify_all();
    }

    UniqueFd socket_;
    std::mutex writing_;
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t readerTid_ = 0;
    std::map<std::int64_t, TunnelExchange*> exchanges_;
    TunnelExchange* delivering_ = nullptr;  // the exchange a frame is being handed to
    std::atomic<std::int64_t> lastId_ = 0;
    static constexpr std::size_t readAhead = 512;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(64 * 1024);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // Room for a data frame and more, so that an exchange can keep what follows in it.
    MessageBuffer message_{std::make_unique_for_overwrite<std::uint8_t[]>(1 << 20), 1 << 20};
    std::size_t messageBytes_ = 0;
    bool textMessage_ = false;
    std::thread reader_;
};

// An exchange's frames for as long as this lives: declared after the exchange, it is forgotten
// before the exchange goes, however the scope ends.
class ExchangeScope {
public:
    ExchangeScope(FarTunnel& tunnel, std::int64_t id) : tunnel_(tunnel), id_(id) {}
    ~ExchangeScope() { tunnel_.forget(id_); }
    ExchangeScope(const ExchangeScope&) = delete;
    ExchangeScope& operator=(const ExchangeScope&) = delete;

private:
    FarTunnel& tunnel_;
    std::int64_t id_;
};

// The relay's tunnel side on a loopback port of its own.
class TunnelRelay {
public:
    TunnelRelay() {
        listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int on = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 64) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("far side: cannot listen on loopback");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept(); });
    }
    ~TunnelRelay() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        changed_.notify_all();
        ::shutdown(listener_.get(), SHUT_RDWR);
        acceptor_.join();
        for (auto& thread : connections_) thread.join();
        tunnels_.clear();
    }
    TunnelRelay(const TunnelRelay&) = delete;
    TunnelRelay& operator=(const TunnelRelay&) = delete;

    int port() const { return port_; }
    std::string httpURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Where every connection that is no tunnel goes; until it is set they wait.
    void spliceTo(int port) {
        {
            std::lock_guard lock(mutex_);
            splicePort_ = port;
        }
        changed_.notify_all();
    }

    // The newest tunnel of the preview, once it is connected (throws after `limit`).
    FarTunnel& tunnel(const std::string& previewId, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return tunnels_.contains(previewId); }))
            throw std::runtime_error("far side: the host did not open the tunnel of " + previewId);
        return *tunnels_.at(previewId);
    }

private:
    void accept() {
        for (;;) {
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            open_.push_back(connection.get());
            connections_.emplace_back(
                [this, fd = std::make_shared<UniqueFd>(std::move(connection))] { serve(std::move(*fd)); });
        }
    }

    void serve(UniqueFd connection) {
        std::string head;
        char chunk[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(connection.get(), chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return closed(connection.get());
            head.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        static constexpr std::string_view prefix = "GET /agent/previews/";
        const std::size_t tunnelAt = line.find("/tunnel");
        const auto key = farside::headerField(head, "Sec-WebSocket-Key");
        if (line.starts_with(prefix) && tunnelAt != std::string::npos && key) {
            const std::string previewId = line.substr(prefix.size(), tunnelAt - prefix.size());
            const std::string reply =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                farside::webSocketAccept(*key) + "\r\nX-Protocol-Version: 3.9\r\n\r\n";
            farside::sendAll(connection.get(), reply.data(), reply.size());
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return closed(connection.get());
                std::erase(open_, connection.get());
                // An earlier tunnel of the preview is replaced, as the relay does; it is kept until the end.
                if (auto earlier = tunnels_.find(previewId); earlier != tunnels_.end())
                    replaced_.push_back(std::move(earlier->second));
                tunnels_[previewId] = std::make_unique<FarTunnel>(std::move(connection));
            }
            changed_.notify_all();
            return;
        }
        splice(std::move(connection), head);
    }

    // Both ways between the connection and the relay, until each side has ended.
    void splice(UniqueFd connection, const std::string& head) {
        int port = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return splicePort_ != 0 || stopping_; });
            if (stopping_) return closed(connection.get());
            port = splicePort_;
        }
        UniqueFd relay;
        try {
            relay = farside::connectLoopback(port);
            farside::sendAll(relay.get(), head.data(), head.size());
        } catch (const std::exception&) {
            return closed(connection.get());
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return closed(connection.get());
            open_.push_back(relay.get());
        }
        auto pump = [](int from, int to) {
            std::vector<char> buffer(64 * 1024);
            for (;;) {
                const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                try {
                    farside::sendAll(to, buffer.data(), static_cast<std::size_t>(n));
                } catch (const std::exception&) {
                    break;
                }
            }
            ::shutdown(to, SHUT_WR);
        };
        std::thread back(pump, relay.get(), connection.get());
        pump(connection.get(), relay.get());
        back.join();
        closed(relay.get());
        closed(connection.get());
    }

    void closed(int fd) {
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
    }

    UniqueFd listener_;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int splicePort_ = 0;
    std::vector<int> open_;  // sockets to shut at the end, so their threads return
    std::list<std::thread> connections_;
    std::map<std::string, std::unique_ptr<FarTunnel>> tunnels_;
    std::vector<std::unique_ptr<FarTunnel>> replaced_;
};

}  // namespace wendro::bench
