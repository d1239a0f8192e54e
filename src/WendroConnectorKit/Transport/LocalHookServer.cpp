// The loopback HTTP server: accepted on the shared listener thread, one asio connection object per peer,
// serving coroutines.
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/JobGroup.hpp"
#include "WendroConnectorKit/Runtime/ListenerThread.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroConnectorKit/Transport/LoopbackSocket.hpp"
#include "WendroConnectorKit/Transport/TransportLog.hpp"
#include "WendroConnectorKit/Transport/UnixSocketServer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendro {

namespace asio = boost::asio;
using stream = asio::generic::stream_protocol;

namespace {

constexpr std::size_t maxChunkBytes = 65'536;

void logHook(transportlog::Level level, std::string_view message) { transportlog::write(LogArea::hookserver, level, message); }

struct ConnOutcome {
    enum class Kind { data, failed, endOfStream } kind;
    std::string bytes;
    bool endOfStream = false;
    int code = 0;
};

// One accepted peer. Every member is touched only on the connection's strand; input is read only
// while somebody waits for it.
class SocketConnection final : public HookTransport, public std::enable_shared_from_this<SocketConnection> {
public:
    enum class State { open, lingering, closed };

    // `open` counts the connection in its server's jobs until it is closed.
    SocketConnection(asio::any_io_executor executor, int descriptor, int family, std::function<void()> onCancel,
                     JobGroup::Hold open)
        : strand_(asio::make_strand(executor)), socket_(strand_), lingerTimer_(strand_), deadlineTimer_(strand_),
          writeTimer_(strand_), onCancel_(std::move(onCancel)), open_(std::move(open)) {
        boost::system::error_code ec;
        socket_.assign(stream(family, family == AF_UNIX ? 0 : IPPROTO_TCP), descriptor, ec);
        if (ec) {
            ::close(descriptor);
            state_ = State::closed;
            open_.release();
        }
    }

    asio::awaitable<HookReceivedChunk> receiveChunk() override {
        auto box = OneShotContinuation<HookReceivedChunk>::create();
        asio::post(strand_, [self = shared_from_this(), box] { self->startReceive(box); });
        co_return co_await box->value();
    }

    asio::awaitable<void> sendFinal(std::string bytes) override {
        auto box = OneShotContinuation<void>::create();
        asio::post(strand_, [self = shared_from_this(), box, bytes = std::move(bytes)]() mutable {
            self->startSend(std::move(bytes), box);
        });
        co_await box->value();
    }

    void watchForDisconnect(std::function<void()> onGone) override {
        asio::dispatch(strand_, [self = shared_from_this(), onGone = std::move(onGone)]() mutable {
            self->installWatch(std::move(onGone));
        });
    }

    void cancel() override {
        asio::dispatch(strand_, [self = shared_from_this()] { self->doCancel(); });
    }

    // Until cleared, a reader still waiting when `after` passes fails with ETIMEDOUT, and so do later reads.
    void setReadDeadline(std::chrono::milliseconds after) {
        asio::dispatch(strand_, [self = shared_from_this(), after] {
            self->deadlineTimer_.expires_after(after);
            self->deadlineTimer_.async_wait([self](const boost::system::error_code& ec) {
                if (!ec) self->deadlinePassed();
            });
        });
    }
    void clearReadDeadline() {
        asio::dispatch(strand_, [self = shared_from_this()] { self->deadlineTimer_.cancel(); });
    }

private:
    struct Reader {
        enum class Kind { receive, watch, linger } kind;
        std::function<void(ConnOutcome)> deliver;
    };

    void arm() {
        if (armed_ || state_ == State::closed) return;
        armed_ = true;
        auto generation = ++waitGeneration_;
        socket_.async_wait(
            stream::socket::wait_read,
            [self = shared_from_this(), generation](const boost::system::error_code& ec) { self->onReadable(generation, ec); });
    }

    void onReadable(std::uint64_t generation, const boost::system::error_code& ec) {
        if (generation != waitGeneration_) return;
        armed_ = false;
        if (state_ == State::closed || !reader_) return;  // nobody waits: stay suspended
        std::optional<ConnOutcome> outcome;
        if (ec && ec != asio::error::operation_aborted) outcome = ConnOutcome{ConnOutcome::Kind::failed, {}, false, ec.value()};
        else if (!ec) outcome = drain();
        if (!outcome) {
            arm();
            return;
        }
        Reader reader = std::move(*reader_);
        reader_.reset();
        reader.deliver(std::move(*outcome));
    }

    // At most one chunk's worth per readiness event.
    std::optional<ConnOutcome> drain() {
        std::string collected;
        for (;;) {
            auto result = LoopbackSocket::receive(socket_.native_handle(), maxChunkBytes - collected.size());
            if (auto* bytes = std::get_if<std::string>(&result)) {
                collected += *bytes;
                if (collected.size() >= maxChunkBytes)
                    return ConnOutcome{ConnOutcome::Kind::data, std::move(collected), false, 0};
                continue;
            }
            if (auto* failed = std::get_if<LoopbackSocket::Failed>(&result)) {
                if (collected.empty()) return ConnOutcome{ConnOutcome::Kind::failed, {}, false, failed->code};
                return ConnOutcome{ConnOutcome::Kind::data, std::move(collected), false, 0};
            }
            if (std::holds_alternative<LoopbackSocket::Closed>(result)) {
                peerClosed_ = true;
                if (collected.empty()) return ConnOutcome{ConnOutcome::Kind::endOfStream, {}, false, 0};
                return ConnOutcome{ConnOutcome::Kind::data, std::move(collected), true, 0};
            }
            if (collected.empty()) return std::nullopt;
            return ConnOutcome{ConnOutcome::Kind::data, std::move(collected), false, 0};
        }
    }

    void startReceive(const std::shared_ptr<OneShotContinuation<HookReceivedChunk>>& box) {
        if (state_ == State::closed) {
            box->resumeThrowing(LoopbackSocket::Failure("recv", ECANCELED));
            return;
        }
        if (deadlinePassed_) {
            box->resumeThrowing(LoopbackSocket::Failure("recv", ETIMEDOUT));
            return;
        }
        if (peerClosed_) {
            box->resumeReturning(HookReceivedChunk{});
            return;
        }
        reader_ = Reader{Reader::Kind::receive, [box](ConnOutcome o) {
                             switch (o.kind) {
                             case ConnOutcome::Kind::data:
                                 box->resumeReturning(HookReceivedChunk{std::move(o.bytes), o.endOfStream});
                                 break;
                             case ConnOutcome::Kind::failed:
                                 box->resumeThrowing(LoopbackSocket::Failure("recv", o.code));
                                 break;
                             case ConnOutcome::Kind::endOfStream: box->resumeReturning(HookReceivedChunk{}); break;
                             }
                         }};
        arm();
    }

    void startSend(std::string bytes, const std::shared_ptr<OneShotContinuation<void>>& box) {
        reader_.reset();
        if (state_ != State::open) {
            box->resumeReturning();
            return;
        }
        auto buffer = std::make_shared<std::string>(std::move(bytes));
        writeTimer_.expires_after(std::chrono::seconds(30));
        writeTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            boost::system::error_code ignored;
            if (!ec) self->socket_.cancel(ignored);
        });
        asio::async_write(socket_, asio::buffer(*buffer),
                          [self = shared_from_this(), buffer, box](const boost::system::error_code&, std::size_t) {
                              self->writeTimer_.cancel();
                              boost::system::error_code ignored;
                              self->socket_.shutdown(stream::socket::shutdown_send, ignored);
                              self->writeShut_ = true;
                              box->resumeReturning();
                          });
    }

    void installWatch(std::function<void()> onGone) {
        if (state_ == State::closed || peerClosed_) {
            onGone();
            return;
        }
        reader_ = Reader{Reader::Kind::watch, [self = shared_from_this(), onGone](ConnOutcome o) mutable {
                             if (o.kind == ConnOutcome::Kind::data && !o.endOfStream)
                                 self->installWatch(std::move(onGone));  // stray bytes: keep watching
                             else onGone();
                         }};
        arm();
    }

    void doCancel() {
        if (state_ != State::open) return;
        if (auto onCancel = std::exchange(onCancel_, nullptr)) onCancel();
        if (!writeShut_) {
            closeNow();
            return;
        }
        state_ = State::lingering;
        lingerTimer_.expires_after(std::chrono::seconds(1));
        lingerTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->closeNow();
        });
        if (peerClosed_) {
            closeNow();
            return;
        }
        installLinger();
    }

    // Reads and discards what the peer still sends until it closes, so it can read the response.
    void installLinger() {
        reader_ = Reader{Reader::Kind::linger, [self = shared_from_this()](ConnOutcome o) {
                             if (o.kind == ConnOutcome::Kind::data && !o.endOfStream) self->installLinger();
                             else self->closeNow();
                         }};
        arm();
    }

    void deadlinePassed() {
        deadlinePassed_ = true;
        if (reader_ && reader_->kind == Reader::Kind::receive) {
            Reader reader = std::move(*reader_);
            reader_.reset();
            reader.deliver(ConnOutcome{ConnOutcome::Kind::failed, {}, false, ETIMEDOUT});
        }
    }

    void closeNow() {
        if (state_ == State::closed) return;
        state_ = State::closed;
        std::optional<Reader> reader = std::move(reader_);
        reader_.reset();
        if (reader && reader->kind == Reader::Kind::receive)
            reader->deliver(ConnOutcome{ConnOutcome::Kind::failed, {}, false, ECANCELED});
        lingerTimer_.cancel();
        deadlineTimer_.cancel();
        writeTimer_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
        open_.release();
    }

    asio::strand<asio::any_io_executor> strand_;
    stream::socket socket_;
    asio::steady_timer lingerTimer_;
    asio::steady_timer deadlineTimer_;
    asio::steady_timer writeTimer_;
    State state_ = State::open;
    bool armed_ = false;
    std::uint64_t waitGeneration_ = 0;
    std::optional<Reader> reader_;
    bool writeShut_ = false;
    bool peerClosed_ = false;
    bool deadlinePassed_ = false;
    std::function<void()> onCancel_;
    JobGroup::Hold open_;
};

// Accepts on the shared listener thread, so that start() and stop() can open and close the socket
// synchronously from any thread. An accept failure is logged once per streak and pauses accepting
// for a second.
class SocketListener {
public:
    using OnAccept = std::function<void(int descriptor, std::string address)>;

    SocketListener(std::uint16_t portValue, int descriptor, OnAccept onAccept)
        : port(portValue), descriptor_(descriptor), onAccept_(std::move(onAccept)) {}

    ~SocketListener() { cancel(); }

    void resume() {
        if (registration_ || cancelled_) return;
        registration_ = ListenerThread::shared().add(descriptor_, std::chrono::seconds(1), [this] { return acceptWaiting(); });
    }

    // Stops accepting and closes the listening socket before returning. False when already cancelled.
    bool cancel() {
        if (cancelled_.exchange(true)) return false;
        if (registration_) ListenerThread::shared().remove(*registration_);
        ::close(descriptor_);
        return true;
    }

    const std::uint16_t port;

private:
    // On the listener thread.
    ListenerThread::Outcome acceptWaiting() {
        for (;;) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            int fd = ::accept4(descriptor_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                loggedFailure_ = false;
                onAccept_(fd, LoopbackSocket::peerAddress(address));
                continue;
            }
            int code = errno;
            if (code == EINTR || code == ECONNABORTED) continue;
            if (code == EAGAIN || code == EWOULDBLOCK) return ListenerThread::Outcome::drained;
            if (!loggedFailure_) {
                loggedFailure_ = true;
                logHook(transportlog::Level::error, "hook server accept failed (errno " + std::to_string(code) + "); pausing");
            }
            return ListenerThread::Outcome::failing;
        }
    }

    const int descriptor_;
    const OnAccept onAccept_;
    std::atomic<bool> cancelled_{false};
    std::optional<std::uint64_t> registration_;
    bool loggedFailure_ = false;  // on the listener thread
};

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

// What a connection's end must let go: its held reply, and its wait for the handler.
struct HoldBox {
    std::mutex mutex;
    std::shared_ptr<LocalHookServer::Hold> hold;
    std::shared_ptr<OneShotContinuation<LocalHookServer::Reply>> answer;
    bool cancelled = false;
};

struct LocalHookServer::Impl : std::enable_shared_from_this<Impl> {
    asio::any_io_executor executor;
    Settings settings;
    Handler handler;

    mutable std::mutex mutex;  // listener, port, activeSecret
    std::unique_ptr<SocketListener> listener;
    std::unique_ptr<SocketListener> unixListener;
    std::optional<std::uint16_t> port;
    std::optional<std::string> activeSecret;

    // Who holds a connection: its room, and for loopback peers of another user, which peer.
    struct Peer {
        enum Room { loopback = 0, local = 1 } room = loopback;
        bool sameUser = false;
        std::string key;  // "uid <n>", or "address <a>" when the kernel does not say
    };
    struct Seats {
        std::size_t open = 0;
        std::size_t otherUsers = 0;
        std::map<std::string, std::size_t> byPeer;
    };

    mutable std::mutex liveMutex;  // live, liveClosed, seats
    std::map<SocketConnection*, std::shared_ptr<SocketConnection>> live;
    bool liveClosed = false;
    Seats seats[2];
    std::atomic<std::size_t> held[2]{0, 0};
    JobGroup jobs;  // every connection, from its accept until it is closed and served

    void accept(int descriptor, const std::string& address);
    void acceptLocal(int descriptor);
    void admit(int descriptor, int family, Peer peer);
    bool takeSeat(const Peer& peer);
    void releaseSeat(const Peer& peer);
    std::unique_ptr<SocketListener> listenLocally();
    static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<SocketConnection> connection,
                                       std::shared_ptr<HoldBox> box, Peer peer);
    static asio::awaitable<void> respond(std::shared_ptr<Impl> self, std::shared_ptr<SocketConnection> connection,
                                         std::shared_ptr<HoldBox> box, Peer::Room room);
    static asio::awaitable<Response> waitForHold(std::shared_ptr<Hold> hold);
    static asio::awaitable<void> runHandler(Handler handler, Request request,
                                            std::shared_ptr<OneShotContinuation<Reply>> answer);
    bool secretAccepted(const Request& request) const;
    Response errorResponse(int status, const std::string& message) const {
        if (settings.errorResponder) return settings.errorResponder(status, message);
        return Response::text(status, message);
    }
    void writeSecretFile(const std::string& secret) const;
    void writePortFile(std::uint16_t boundPort) const;
};

LocalHookServer::Hold::Hold(double timeoutValue, std::function<Response()> fallbackValue)
    : timeout(timeoutValue), box(OneShotContinuation<Response>::create()), fallback(std::move(fallbackValue)) {}

std::shared_ptr<LocalHookServer> LocalHookServer::create(asio::any_io_executor executor, Settings settings, Handler handler) {
    std::shared_ptr<LocalHookServer> server(new LocalHookServer());
    server->impl_ = std::make_shared<Impl>();
    server->impl_->executor = std::move(executor);
    server->impl_->settings = std::move(settings);
    server->impl_->handler = std::move(handler);
    return server;
}

LocalHookServer::~LocalHookServer() {
    if (impl_) stopNow();
}

std::uint16_t LocalHookServer::start() {
    Impl& impl = *impl_;
    std::lock_guard lock(impl.mutex);
    if (impl.listener) throw Failure(Failure::Kind::alreadyRunning, "hook 服务已在运行");
    if (impl.settings.sharedSecret) impl.activeSecret = RandomID::hex(32);
    else impl.activeSecret.reset();

    LoopbackSocket::Listening listening;
    try {
        listening = LoopbackSocket::listen(impl.settings.requestedPort.value_or(0), 64);
    } catch (const LoopbackSocket::Failure& failure) {
        throw Failure(Failure::Kind::listenerFailed, failure.what());
    }
    std::weak_ptr<Impl> weak = impl_;
    auto listener = std::make_unique<SocketListener>(listening.port, listening.descriptor, [weak](int fd, std::string address) {
        if (auto self = weak.lock()) self->accept(fd, address);
        else ::close(fd);
    });
    if (listening.port == 0) {
        listener->cancel();
        throw Failure(Failure::Kind::noPortAssigned, "没有分到端口");
    }
    if (impl.settings.sharedSecret) {
        try {
            impl.writeSecretFile(*impl.activeSecret);
        } catch (const std::system_error& error) {
            std::string text = std::string("写 hook 密钥文件失败：") + error.code().message();
            logHook(transportlog::Level::error, text);
            listener->cancel();
            throw Failure(Failure::Kind::secretFileFailed, text);
        }
    }
    std::unique_ptr<SocketListener> unixListener;
    if (impl.settings.unixSocketName) {
        try {
            unixListener = impl.listenLocally();
        } catch (const std::system_error& error) {
            std::string text = std::string("hook socket 起不来：") + error.code().message();
            logHook(transportlog::Level::error, text);
            listener->cancel();
            throw Failure(Failure::Kind::listenerFailed, text);
        }
    }
    {
        std::lock_guard liveLock(impl.liveMutex);
        impl.liveClosed = false;
    }
    listener->resume();
    impl.listener = std::move(listener);
    if (unixListener) unixListener->resume();
    impl.unixListener = std::move(unixListener);
    impl.port = listening.port;
    impl.writePortFile(listening.port);
    return listening.port;
}

asio::awaitable<void> LocalHookServer::stop() {
    auto impl = impl_;  // for the wait, whoever drops the server meanwhile
    stopNow();
    co_await impl->jobs.end();
}

void LocalHookServer::stopNow() {
    Impl& impl = *impl_;
    std::lock_guard lock(impl.mutex);
    if (impl.listener) impl.listener->cancel();
    impl.listener.reset();
    if (impl.unixListener) {
        impl.unixListener->cancel();
        impl.unixListener.reset();
        std::error_code ignoredRemoval;
        if (auto socket = unixSocketPath()) std::filesystem::remove(*socket, ignoredRemoval);
    }
    impl.port.reset();
    std::map<SocketConnection*, std::shared_ptr<SocketConnection>> connections;
    {
        std::lock_guard liveLock(impl.liveMutex);
        impl.liveClosed = true;
        connections.swap(impl.live);
    }
    for (auto& [raw, connection] : connections) connection->cancel();
    std::error_code ignored;
    if (auto file = portFileURL()) std::filesystem::remove(*file, ignored);
    impl.activeSecret.reset();
    if (impl.settings.sharedSecret)
        std::filesystem::remove(impl.settings.supportDirectory / impl.settings.sharedSecret->fileName, ignored);
}

std::optional<std::uint16_t> LocalHookServer::port() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->port;
}

std::optional<std::string> LocalHookServer::activeSecret() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->activeSecret;
}

std::optional<std::filesystem::path> LocalHookServer::portFileURL() const {
    if (!impl_->settings.portFileName) return std::nullopt;
    return impl_->settings.supportDirectory / *impl_->settings.portFileName;
}

std::optional<std::filesystem::path> LocalHookServer::unixSocketPath() const {
    if (!impl_->settings.unixSocketName) return std::nullopt;
    return impl_->settings.supportDirectory / *impl_->settings.unixSocketName;
}

std::size_t LocalHookServer::openConnectionCount() const {
    std::lock_guard lock(impl_->liveMutex);
    return impl_->live.size();
}

std::size_t LocalHookServer::heldReplyCount() const { return impl_->held[0].load() + impl_->held[1].load(); }

std::filesystem::path LocalHookServer::defaultSupportDirectory() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is invalid and ignored.
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "wendro";
    return std::filesystem::path(PlatformPath::homeDirectory()) / ".local/share" / "wendro";
}

bool LocalHookServer::isLoopbackAddress(std::string_view address) {
    std::string text(address.substr(0, address.find('%')));
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
    }
    return text == "localhost";
}

void LocalHookServer::Impl::accept(int descriptor, const std::string& address) {
    if (!isLoopbackAddress(address)) {
        logHook(transportlog::Level::warn, "拒绝非回环来源：" + address);
        ::close(descriptor);
        return;
    }
    Peer peer;
    if (auto uid = LoopbackSocket::peerUser(descriptor)) {
        peer.sameUser = *uid == ::geteuid();
        peer.key = "uid " + std::to_string(*uid);
    } else {
        peer.key = "address " + address;
    }
    admit(descriptor, AF_INET, std::move(peer));
}

void LocalHookServer::Impl::acceptLocal(int descriptor) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != ::geteuid()) {
        logHook(transportlog::Level::warn, "拒绝别的用户连 hook socket");
        ::close(descriptor);
        return;
    }
    admit(descriptor, AF_UNIX, Peer{Peer::local, true, {}});
}

std::unique_ptr<SocketListener> LocalHookServer::Impl::listenLocally() {
    const std::string path = (settings.supportDirectory / *settings.unixSocketName).string();
    const int descriptor = UnixSocketServer::listenPrivately(path, 64);
    std::weak_ptr<Impl> weak = shared_from_this();
    return std::make_unique<SocketListener>(0, descriptor, [weak](int fd, std::string) {
        if (auto self = weak.lock()) self->acceptLocal(fd);
        else ::close(fd);
    });
}

bool LocalHookServer::Impl::takeSeat(const Peer& peer) {
    const Limits& limits = settings.limits;
    Seats& room = seats[peer.room];
    if (room.open >= limits.maxConnections) return false;
    if (!peer.sameUser) {
        auto& mine = room.byPeer[peer.key];
        if (mine >= limits.maxConnectionsPerPeer || room.otherUsers >= limits.maxOtherUsersConnections) {
            if (mine == 0) room.byPeer.erase(peer.key);
            return false;
        }
        ++mine;
        ++room.otherUsers;
    }
    ++room.open;
    return true;
}

void LocalHookServer::Impl::releaseSeat(const Peer& peer) {
    Seats& room = seats[peer.room];
    --room.open;
    if (peer.sameUser) return;
    --room.otherUsers;
    if (auto found = room.byPeer.find(peer.key); found != room.byPeer.end() && --found->second == 0) room.byPeer.erase(found);
}

void LocalHookServer::Impl::admit(int descriptor, int family, Peer peer) {
    std::lock_guard lock(liveMutex);
    if (liveClosed) {
        ::close(descriptor);
        return;
    }
    if (!takeSeat(peer)) {
        // No seat in its room or its share: answer at once and let the peer go.
        LoopbackSocket::sendAll(descriptor, Response::unavailable().serialized(), 1.0);
        ::shutdown(descriptor, SHUT_RDWR);
        ::close(descriptor);
        return;
    }
    auto box = std::make_shared<HoldBox>();
    auto connection = std::make_shared<SocketConnection>(
        executor, descriptor, family,
        [box] {
            std::shared_ptr<Hold> hold;
            std::shared_ptr<OneShotContinuation<Reply>> answer;
            {
                std::lock_guard holdLock(box->mutex);
                box->cancelled = true;
                hold = std::move(box->hold);
                answer = std::move(box->answer);
            }
            if (hold) hold->resolve(Response::unavailable());
            if (answer) answer->resumeThrowing(LoopbackSocket::Failure("recv", ECANCELED));
        },
        jobs.hold());
    live.emplace(connection.get(), connection);
    jobs.spawn(executor, serve(shared_from_this(), connection, box, std::move(peer)));
}

asio::awaitable<void> LocalHookServer::Impl::serve(std::shared_ptr<Impl> self, std::shared_ptr<SocketConnection> connection,
                                                   std::shared_ptr<HoldBox> box, Peer peer) {
    try {
        co_await respond(self, connection, box, peer.room);
    } catch (...) {
    }
    connection->cancel();
    std::lock_guard lock(self->liveMutex);
    self->live.erase(connection.get());
    self->releaseSeat(peer);
}

asio::awaitable<void> LocalHookServer::Impl::respond(std::shared_ptr<Impl> self, std::shared_ptr<SocketConnection> connection,
                                                     std::shared_ptr<HoldBox> box, Peer::Room room) {
    const Limits& limits = self->settings.limits;
    connection->setReadDeadline(limits.requestDeadline);
    std::optional<Request> request;
    std::optional<Response> refusal;
    try {
        request = co_await readRequest(*connection, self->settings.maxBodyBytes);
    } catch (const BadRequest& bad) {
        refusal = self->errorResponse(bad.status, bad.message);
    } catch (const LoopbackSocket::Failure& failure) {
        if (failure.code != ETIMEDOUT) co_return;
        refusal = self->errorResponse(408, "请求超时");
    }
    connection->clearReadDeadline();
    if (refusal) {
        co_await connection->sendFinal(refusal->serialized());
        co_return;
    }
    if (!self->secretAccepted(*request)) {
        co_await connection->sendFinal(Response::forbidden().serialized());
        co_return;
    }
    // The handler runs on its own, so that a connection's end need not wait for it.
    auto answer = OneShotContinuation<Reply>::create();
    {
        std::lock_guard lock(box->mutex);
        if (box->cancelled) answer->resumeThrowing(LoopbackSocket::Failure("recv", ECANCELED));
        else box->answer = answer;
    }
    if (!answer->isFinished())
        asio::co_spawn(self->executor, runHandler(self->handler, std::move(*request), answer), asio::detached);
    Reply reply = co_await answer->value();
    {
        std::lock_guard lock(box->mutex);
        box->answer.reset();
    }
    if (auto* response = std::get_if<Response>(&reply)) {
        co_await connection->sendFinal(response->serialized());
        co_return;
    }
    auto hold = std::get<std::shared_ptr<Hold>>(reply);
    Response response = Response::unavailable();
    if (self->held[room].fetch_add(1) >= limits.maxHeldReplies) {
        hold->resolve(Response::unavailable());
    } else {
        {
            std::lock_guard lock(box->mutex);
            box->hold = hold;
        }
        connection->watchForDisconnect([hold] { hold->resolve(Response::unavailable()); });
        response = co_await waitForHold(hold);
        std::lock_guard lock(box->mutex);
        box->hold.reset();
    }
    self->held[room].fetch_sub(1);
    co_await connection->sendFinal(response.serialized());
}

asio::awaitable<void> LocalHookServer::Impl::runHandler(Handler handler, Request request,
                                                        std::shared_ptr<OneShotContinuation<Reply>> answer) {
    try {
        Reply reply = co_await handler(std::move(request));
        auto* held = std::get_if<std::shared_ptr<Hold>>(&reply);
        const std::shared_ptr<Hold> hold = held ? *held : nullptr;
        // Its connection ended meanwhile: a held reply is let go as the connection's end does.
        if (!answer->resumeReturning(std::move(reply)) && hold) hold->resolve(Response::unavailable());
    } catch (...) {
        answer->resumeThrowing(std::current_exception());
    }
}

asio::awaitable<LocalHookServer::Response> LocalHookServer::Impl::waitForHold(std::shared_ptr<Hold> hold) {
    auto expire = [hold] { hold->resolve(hold->fallback ? hold->fallback() : Response::unavailable()); };
    Response response = Response::unavailable();
    try {
        response = co_await valueWithin(hold->box, secondsAsDuration(hold->timeout), std::move(expire));
    } catch (...) {
    }
    co_return response;
}

bool LocalHookServer::Impl::secretAccepted(const Request& request) const {
    if (!settings.sharedSecret) return true;
    auto header = request.header(secretHeaderName);
    if (!header) return settings.sharedSecret->enforcement == SharedSecret::Enforcement::whenPresent;
    std::optional<std::string> secret;
    {
        std::lock_guard lock(mutex);
        secret = activeSecret;
    }
    if (!secret || !constantTimeEqual(*header, *secret)) {
        logHook(transportlog::Level::warn, "hook 请求的密钥不对，已拒绝");
        return false;
    }
    return true;
}

void LocalHookServer::Impl::writeSecretFile(const std::string& secret) const {
    const auto& directory = settings.supportDirectory;
    if (!PlatformPath::makeFolderPrivate(directory.string()))
        throw std::system_error(errno, std::generic_category(), directory.string());
    std::string content = std::string("header = \"") + secretHeaderName + ": " + secret + "\"\n";
    AtomicFile::write(directory / settings.sharedSecret->fileName, content);
}

void LocalHookServer::Impl::writePortFile(std::uint16_t boundPort) const {
    if (!settings.portFileName) return;
    try {
        AtomicFile::write(settings.supportDirectory / *settings.portFileName, "{\"port\":" + std::to_string(boundPort) + "}");
    } catch (const std::system_error& error) {
        logHook(transportlog::Level::error, "写端口文件失败：" + error.code().message());
    }
}

}  // namespace wendro
