#include "WendroConnectorKit/Transport/UnixSocketServer.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/ListenerThread.hpp"
#include "WendroConnectorKit/Transport/TransportLog.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace wendro {

namespace {

constexpr std::size_t readBufferBytes = 65'536;

std::system_error posixError(int code) { return std::system_error(code, std::generic_category()); }
std::system_error lastError() { return posixError(errno ? errno : EIO); }

}  // namespace

// Shared by the connection object and its two threads; the descriptor is closed when the last of them
// lets go, so no thread can ever touch a reused descriptor number. The threads are the connection's:
// its destructor joins them.
struct UnixSocketConnection::State : std::enable_shared_from_this<State> {
    explicit State(int fd) : id(RandomID::uuid()), descriptor(fd) {}
    ~State() { ::close(descriptor); }

    const std::string id;
    const int descriptor;

    std::mutex mutex;
    std::condition_variable writable;
    bool started = false;
    bool closed = false;
    std::thread reader;
    std::thread writer;
    std::function<void()> onClose;
    std::deque<std::optional<std::string>> writes;  // nullopt: close here

    void close() {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            callback = std::move(onClose);
            onClose = nullptr;
            writes.clear();
        }
        writable.notify_all();
        // Wakes the blocking read and tells the peer; the descriptor itself is closed by ~State.
        ::shutdown(descriptor, SHUT_RDWR);
        if (callback) callback();
    }

    void readLoop(std::function<void(std::string_view)> onData) {
        pthread_setname_np(pthread_self(), "wendro.acp.read");
        std::string buffer(readBufferBytes, '\0');
        for (;;) {
            ssize_t n = ::read(descriptor, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            {
                std::lock_guard lock(mutex);
                if (closed) return;
            }
            onData(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        close();
    }

    void writeLoop() {
        pthread_setname_np(pthread_self(), "wendro.acp.write");
        for (;;) {
            std::optional<std::string> item;
            {
                std::unique_lock lock(mutex);
                writable.wait(lock, [&] { return closed || !writes.empty(); });
                if (closed) return;
                item = std::move(writes.front());
                writes.pop_front();
            }
            if (!item) {
                close();
                return;
            }
            std::size_t sent = 0;
            while (sent < item->size()) {
                ssize_t n = ::send(descriptor, item->data() + sent, item->size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    close();
                    return;
                }
                sent += static_cast<std::size_t>(n);
            }
        }
    }

    void enqueue(std::optional<std::string> item) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            writes.push_back(std::move(item));
            if (!writer.joinable()) writer = std::thread([self = shared_from_this()] { self->writeLoop(); });
        }
        writable.notify_all();
    }
};

UnixSocketConnection::UnixSocketConnection(int descriptor, pid_t peerPid)
    : state_(std::make_shared<State>(descriptor)), peerPid_(peerPid) {}

UnixSocketConnection::~UnixSocketConnection() {
    closeAndJoin();
    std::lock_guard lock(state_->mutex);
    // Dropped from one of its own callbacks: that thread returns right after, holding the state,
    // and there is nobody left who could wait for it.
    for (auto* thread : {&state_->reader, &state_->writer})
        if (thread->joinable()) thread->detach();
}

void UnixSocketConnection::closeAndJoin() {
    // Closing tells onClose too: a reader waiting in onData for room its consumer will no longer
    // make is let go that way, so the join below cannot hang on it.
    state_->close();
    std::thread reader, writer;
    {
        std::lock_guard lock(state_->mutex);
        for (auto [from, to] : {std::pair{&state_->reader, &reader}, std::pair{&state_->writer, &writer}})
            if (from->joinable() && from->get_id() != std::this_thread::get_id()) *to = std::move(*from);
    }
    for (auto* thread : {&reader, &writer})
        if (thread->joinable()) thread->join();
}

const std::string& UnixSocketConnection::id() const { return state_->id; }

void UnixSocketConnection::start(std::function<void(std::string_view)> onData, std::function<void()> onClose) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->started) return;
        state_->started = true;
        if (!state_->closed) {
            state_->onClose = std::move(onClose);
            state_->reader = std::thread(
                [s = state_, onData = std::move(onData)]() mutable { s->readLoop(std::move(onData)); });
            return;
        }
    }
    if (onClose) onClose();
}

void UnixSocketConnection::sendLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    state_->enqueue(std::move(line));
}

void UnixSocketConnection::closeAfterPendingWrites() { state_->enqueue(std::nullopt); }

void UnixSocketConnection::close() { state_->close(); }

// Accepts on the shared listener thread.
struct UnixSocketServer::Acceptor {
    Acceptor(int fd, UnixSocketServer::OnConnection onConnectionValue)
        : descriptor(fd), onConnection(std::move(onConnectionValue)) {
        registration = ListenerThread::shared().add(descriptor, std::chrono::seconds(1), [this] { return acceptWaiting(); });
    }
    ~Acceptor() {
        ListenerThread::shared().remove(registration);
        ::close(descriptor);
    }

    // On the listener thread.
    ListenerThread::Outcome acceptWaiting() {
        for (;;) {
            int fd = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                int code = errno;
                if (code == EINTR || code == ECONNABORTED) continue;
                if (code == EAGAIN || code == EWOULDBLOCK) return ListenerThread::Outcome::drained;
                if (!logged) {
                    logged = true;
                    transportlog::write(LogArea::acp, transportlog::Level::error,
                                        "acp socket accept failed (errno " + std::to_string(code) + "); pausing");
                }
                return ListenerThread::Outcome::failing;
            }
            logged = false;
            ucred credentials{};
            socklen_t length = sizeof credentials;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != ::getuid()) {
                ::close(fd);
                continue;
            }
            onConnection(std::make_shared<UnixSocketConnection>(fd, credentials.pid));
        }
    }

    const int descriptor;
    const UnixSocketServer::OnConnection onConnection;
    bool logged = false;  // on the listener thread
    std::uint64_t registration = 0;
};

UnixSocketServer::UnixSocketServer(std::string path, OnConnection onConnection)
    : path_(std::move(path)), onConnection_(std::move(onConnection)) {}

UnixSocketServer::~UnixSocketServer() { stop(); }

bool UnixSocketServer::isRunning() const {
    std::lock_guard lock(mutex_);
    return acceptor_ != nullptr;
}

int UnixSocketServer::listenPrivately(const std::string& path, int backlog) {
    // The folder must be ours and private.
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) throw lastError();
        if (!PlatformPath::makeFolderPrivate(folder) || ::lstat(folder.c_str(), &st) != 0) throw lastError();
    }
    if (!S_ISDIR(st.st_mode)) throw posixError(ENOTDIR);
    if (st.st_uid != ::getuid()) throw posixError(EACCES);
    if (!PlatformPath::makeFolderPrivate(folder)) throw lastError();

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() > sizeof address.sun_path - 1) throw posixError(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.data(), path.size());

    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw posixError(EEXIST);
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(probe);
            if (live) throw posixError(EADDRINUSE);
        }
        if (::unlink(path.c_str()) != 0) throw lastError();
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw lastError();
    auto fail = [&](bool removeFile) {
        auto error = lastError();
        if (removeFile) ::unlink(path.c_str());
        ::close(fd);
        return error;
    };
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw fail(false);
    if (::chmod(path.c_str(), 0600) != 0) throw fail(true);
    if (::listen(fd, backlog) != 0) throw fail(true);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
}

void UnixSocketServer::start() {
    std::lock_guard lock(mutex_);
    if (acceptor_) return;
    acceptor_ = std::make_unique<Acceptor>(listenPrivately(path_, 16), onConnection_);
}

void UnixSocketServer::stop() {
    std::lock_guard lock(mutex_);
    if (!acceptor_) return;
    acceptor_.reset();
    ::unlink(path_.c_str());
}

}  // namespace wendro
