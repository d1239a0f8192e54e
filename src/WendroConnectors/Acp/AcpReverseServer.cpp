#include "WendroConnectors/Acp/AcpReverseServer.hpp"

#include "WendroConnectorKit/AgentClientProtocol/AcpProtocol.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <condition_variable>
#include <deque>
#include <vector>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::acp); }

constexpr std::string_view helloMethod = "_wendro/hello";

// The bytes of one connection on their way from its reading thread to the main context. The
// reading thread waits while more than the limit is queued, so a flooding peer is held back by
// the socket instead of growing the queue.
class ByteQueue {
public:
    explicit ByteQueue(std::size_t limit) : limit_(limit) {}

    void push(std::string_view bytes) {
        std::unique_lock lock(mutex_);
        roomLeft_.wait(lock, [&] { return finished_ || queued_ < limit_; });
        if (finished_) return;
        queued_ += bytes.size();
        lock.unlock();
        chunks_.send(std::string(bytes));
    }
    void finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        roomLeft_.notify_all();
        chunks_.close();
    }
    asio::awaitable<std::optional<std::string>> next() { return chunks_.receive(); }
    void consumed(std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            queued_ -= std::min(queued_, size);
        }
        roomLeft_.notify_all();
    }

private:
    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable roomLeft_;
    std::size_t queued_ = 0;
    bool finished_ = false;
    Channel<std::string> chunks_;
};

// Holds a connection's notifications back until its hello is accepted, then hands them on in
// arrival order, the buffered ones first.
class HelloGate {
public:
    enum class State { pending, accepted, rejected };
    using Forward = std::function<asio::awaitable<void>(std::string method, JSONValue params)>;

    explicit HelloGate(Forward forward) : forward_(std::move(forward)) {}

    State state() const { return state_; }

    asio::awaitable<void> receive(std::string method, JSONValue params) {
        switch (state_) {
        case State::pending:
            if (buffered_.size() >= AcpReverseServer::maxBufferedNotifications) {
                if (!overflowLogged_) {
                    overflowLogged_ = true;
                    log().notice("acp reverse connection sent too many notifications before hello; dropping");
                }
                co_return;
            }
            buffered_.emplace_back(std::move(method), std::move(params));
            co_return;
        case State::accepted: co_await forward_(std::move(method), std::move(params)); co_return;
        case State::rejected: co_return;
        }
    }

    asio::awaitable<void> accept() {
        if (state_ != State::pending) co_return;
        for (;;) {
            if (buffered_.empty()) {
                state_ = State::accepted;
                co_return;
            }
            auto [method, params] = std::move(buffered_.front());
            buffered_.pop_front();
            co_await forward_(std::move(method), std::move(params));
            if (state_ != State::pending) co_return;
        }
    }

    void reject() {
        state_ = State::rejected;
        buffered_.clear();
    }

private:
    Forward forward_;
    State state_ = State::pending;
    std::deque<std::pair<std::string, JSONValue>> buffered_;
    bool overflowLogged_ = false;
};

// Made outside the coroutine that hands it on (GCC 12 frees the captures of a lambda built in a
// co_await's own expression twice).
std::function<void()> closer(std::shared_ptr<UnixSocketConnection> socket) {
    return [socket = std::move(socket)] { socket->close(); };
}

JSONValue refusal(std::string reason) {
    return JSONValue::object({{"accepted", JSONValue(false)}, {"reason", JSONValue(std::move(reason))}});
}

}  // namespace

struct AcpReverseServer::Connection {
    Connection(std::shared_ptr<UnixSocketConnection> socketValue, HelloGate::Forward forward)
        : socket(std::move(socketValue)), linkId(socket->id()), gate(std::move(forward)),
          bytes(std::make_shared<ByteQueue>(maxQueuedBytes)) {}

    // The gate gives up on the hello; the connection closes once its reply is written.
    void refuse() {
        if (gate.state() != HelloGate::State::pending) return;
        gate.reject();
        std::lock_guard lock(flagMutex);
        closeAfterHello = true;
    }

    const std::shared_ptr<UnixSocketConnection> socket;
    const std::string linkId;
    std::shared_ptr<JSONRPCPeer> peer;
    HelloGate gate;
    std::mutex flagMutex;
    bool closeAfterHello = false;
    const std::shared_ptr<ByteQueue> bytes;
    TaskHandle timer;
};

std::string AcpReverseServer::defaultSocketPath(const std::string& home) {
    return PlatformPath::join(home, ".wendro/run/acp.sock");
}

std::shared_ptr<AcpReverseServer> AcpReverseServer::make(asio::any_io_executor executor, std::string path,
                                                         std::weak_ptr<AcpReverseHub> hub, double helloTimeout, Clock& clock) {
    return std::shared_ptr<AcpReverseServer>(
        new AcpReverseServer(std::move(executor), std::move(path), std::move(hub), helloTimeout, clock));
}

AcpReverseServer::AcpReverseServer(asio::any_io_executor executor, std::string path, std::weak_ptr<AcpReverseHub> hub,
                                   double helloTimeout, Clock& clock)
    : executor_(std::move(executor)), path_(path), hub_(std::move(hub)), helloTimeout_(helloTimeout), clock_(clock),
      server_(std::move(path), [this](std::shared_ptr<UnixSocketConnection> connection) { accepted(std::move(connection)); }) {}

// The accepting thread must be gone before the state it touches; the rest is the job of stop(),
// which the owner awaits (a destructor cannot).
AcpReverseServer::~AcpReverseServer() { server_.stop(); }

void AcpReverseServer::start() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = false;
    }
    server_.start();
}

asio::awaitable<void> AcpReverseServer::stop() {
    auto keepAlive = shared_from_this();
    server_.stop();
    std::map<std::string, std::shared_ptr<UnixSocketConnection>> open;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        open.swap(open_);
    }
    for (auto& [id, connection] : open) connection->close();
    co_await jobs_.end();
}

// On the accepting thread.
void AcpReverseServer::accepted(std::shared_ptr<UnixSocketConnection> socket) {
    bool serving = false;
    {
        std::lock_guard lock(mutex_);
        serving = !stopped_;
        if (serving) open_[socket->id()] = socket;
    }
    if (!serving) {
        socket->close();
        return;
    }
    std::weak_ptr<AcpReverseServer> weak = weak_from_this();
    // Counted from here, so that a stop that comes before the hop still waits for its serving.
    auto accepting = std::make_shared<JobGroup::Hold>(jobs_.hold());
    asio::post(executor_, [weak, socket, accepting] {
        auto self = weak.lock();
        if (!self) {
            socket->close();
            return;
        }
        std::weak_ptr<AcpReverseHub> hub = self->hub_;
        const std::string linkId = socket->id();
        auto forward = [hub, linkId](std::string method, JSONValue params) -> asio::awaitable<void> {
            return forwardNotification(hub, linkId, std::move(method), std::move(params));
        };
        auto connection = std::make_shared<Connection>(socket, std::move(forward));
        wire(self, connection);
        self->jobs_.spawn(self->executor_, serve(self, connection));
    });
}

asio::awaitable<void> AcpReverseServer::forwardNotification(std::weak_ptr<AcpReverseHub> hub, std::string linkId,
                                                            std::string method, JSONValue params) {
    if (auto strong = hub.lock())
        co_await strong->handleReverseNotification(std::move(linkId), std::move(method), std::move(params));
}

// Outside any coroutine: GCC 12 can free the captures of a lambda made inside one twice.
void AcpReverseServer::wire(const std::shared_ptr<AcpReverseServer>& self, const std::shared_ptr<Connection>& connection) {
    auto socket = connection->socket;
    connection->peer = JSONRPCPeer::create(self->executor_, [socket](std::string text) { socket->sendLine(text); });
    std::weak_ptr<AcpReverseServer> weakServer = self;
    std::weak_ptr<Connection> weakConnection = connection;
    connection->peer->setHandlers(
        [weakServer, weakConnection](std::string method, JSONValue params) {
            return onRequest(weakServer, weakConnection, std::move(method), std::move(params));
        },
        [weakConnection](std::string method, JSONValue params) {
            return onNotification(weakConnection, std::move(method), std::move(params));
        });
    connection->peer->setResponseObserver([weakConnection](const std::string& method, const JSONValue*) {
        if (method != helloMethod) return;
        auto strong = weakConnection.lock();
        if (!strong) return;
        bool close = false;
        {
            std::lock_guard lock(strong->flagMutex);
            close = std::exchange(strong->closeAfterHello, false);
        }
        if (close) strong->socket->closeAfterPendingWrites();
    });
    connection->timer = spawnTask(self->executor_, "acp.helloTimer",
                                  self->jobs_.counted(helloTimer(weakConnection, &self->clock_, self->helloTimeout_)));
    auto bytes = connection->bytes;
    socket->start([bytes](std::string_view chunk) { bytes->push(chunk); }, [bytes] { bytes->finish(); });
}

asio::awaitable<void> AcpReverseServer::serve(std::shared_ptr<AcpReverseServer> self, std::shared_ptr<Connection> connection) {
    auto bytes = connection->bytes;
    for (;;) {
        std::optional<std::string> chunk;
        try {
            chunk = co_await bytes->next();
        } catch (...) {
            chunk.reset();
        }
        if (!chunk) break;
        co_await connection->peer->receive(*chunk);
        bytes->consumed(chunk->size());
    }
    connection->timer.cancel();
    connection->socket->closeAndJoin();
    connection->peer->close("反向连接已断开");
    connection->peer->setHandlers(nullptr, nullptr);
    connection->peer->setResponseObserver(nullptr);
    {
        std::lock_guard lock(self->mutex_);
        self->open_.erase(connection->linkId);
    }
    if (auto hub = self->hub_.lock()) co_await hub->reverseLinkClosed(connection->linkId);
    // Its requests still being handled end once the hub has let the link go.
    co_await connection->peer->shutdown("反向连接已断开");
}

asio::awaitable<void> AcpReverseServer::helloTimer(std::weak_ptr<Connection> connection, Clock* clock, double timeout) {
    auto expire = [](Connection& strong) {
        if (strong.gate.state() == HelloGate::State::accepted) return;
        log().notice("acp reverse connection did not complete _wendro/hello in time; closing");
        strong.socket->close();
    };
    return callLater(std::move(connection), *clock,
                     std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(timeout)), std::move(expire));
}

asio::awaitable<JSONValue> AcpReverseServer::onRequest(std::weak_ptr<AcpReverseServer> server,
                                                       std::weak_ptr<Connection> connection, std::string method,
                                                       JSONValue params) {
    auto self = server.lock();
    auto strong = connection.lock();
    if (!self || !strong) throw JSONRPCError(JSONRPCError::internalError, "连接已断开");
    if (method == helloMethod) co_return co_await hello(self, strong, std::move(params));
    auto hub = self->hub_.lock();
    if (!hub) throw JSONRPCError(JSONRPCError::internalError, "Wendro 正在退出");
    co_return co_await hub->handleReverseRequest(strong->linkId, std::move(method), std::move(params));
}

asio::awaitable<void> AcpReverseServer::onNotification(std::weak_ptr<Connection> connection, std::string method,
                                                       JSONValue params) {
    if (auto strong = connection.lock()) co_await strong->gate.receive(std::move(method), std::move(params));
}

asio::awaitable<JSONValue> AcpReverseServer::hello(std::shared_ptr<AcpReverseServer> self,
                                                   std::shared_ptr<Connection> connection, JSONValue params) {
    // The process an agent names must be the one at the other end of the socket.
    auto greeting = AcpProtocol::decodeHello(params);
    const pid_t peerPid = connection->socket->peerPid();
    if (greeting && greeting->pid && peerPid > 0 && *greeting->pid != peerPid) {
        log().notice("acp reverse connection named pid ", logPublic(*greeting->pid), " but comes from pid ", logPublic(peerPid),
                     "; refused");
        connection->refuse();
        co_return refusal("_wendro/hello 里的 pid 不是连接这条连接的进程");
    }
    auto hub = self->hub_.lock();
    if (!hub) {
        connection->refuse();
        co_return refusal("Wendro 正在退出");
    }
    std::function<void()> close = closer(connection->socket);
    JSONValue reply;
    std::exception_ptr error;
    try {
        reply = co_await hub->acceptHello(connection->linkId, std::move(params), connection->peer, std::move(close));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        connection->refuse();
        std::rethrow_exception(error);
    }
    const JSONValue* accepted = reply["accepted"];
    if (accepted && accepted->boolValue().value_or(false)) {
        co_await connection->gate.accept();
        co_return reply;
    }
    connection->refuse();
    co_return reply;
}

}  // namespace wendro
