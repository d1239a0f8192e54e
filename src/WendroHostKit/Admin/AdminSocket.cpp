#include "WendroHostKit/Admin/AdminSocket.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Runtime/ListenerThread.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace wendro {

namespace {

[[noreturn]] void throwErrno(int error) { throw std::system_error(error ? error : EIO, std::generic_category()); }

void setTimeouts(int fd, double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string errorText(const std::exception& error) {
    if (auto system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
    return error.what();
}

}  // namespace

std::string AdminSocket::readLine(int descriptor) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(descriptor, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno);
        }
        if (n == 0) {
            if (buffer.empty()) throwErrno(ECONNRESET);
            return buffer;
        }
        std::string_view got(chunk, static_cast<std::size_t>(n));
        if (auto newline = got.find('\n'); newline != std::string_view::npos) {
            buffer.append(got.substr(0, newline));
            return buffer;
        }
        buffer.append(got);
        if (buffer.size() > maxLineSize) throwErrno(EMSGSIZE);
    }
}

void AdminSocket::writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

sockaddr_un AdminSocket::address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throwErrno(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

std::optional<uid_t> AdminSocket::peerUID(int descriptor) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials.uid;
}

std::string AdminSocket::encodeLine(const AdminRequest& request) { return ProtocolJSON::encode(request) + "\n"; }
std::string AdminSocket::encodeLine(const AdminResponse& response) { return ProtocolJSON::encode(response) + "\n"; }

// ---------------------------------------------------------------------------------------------

struct AdminServer::Shared {
    Handler handler;
    HandlerTimeout handlerTimeout;
    PeerProbe peerUID;
    std::atomic<int> active{0};
    std::mutex idleLock;
    std::condition_variable idle;
    void finished() {
        std::lock_guard guard(idleLock);
        if (active.fetch_sub(1) == 1) idle.notify_all();
    }

    // A connection's wait for its handler, which the server's end cuts short.
    struct Answer {
        std::mutex lock;
        std::condition_variable ready;
        std::optional<AdminResponse> value;
        bool cut = false;
    };

    // Every connection's thread is the server's: one that has finished waits here to be joined by
    // the next accept or by the end.
    std::mutex threadsLock;  // the fields below
    bool ending = false;
    std::uint64_t made = 0;
    std::map<std::uint64_t, std::thread> running;
    std::vector<std::thread> finishedThreads;
    std::set<int> open;  // descriptors of the connections, closed only under the lock
    std::set<std::shared_ptr<Answer>> waiting;

    std::vector<std::thread> takeFinished() {
        std::lock_guard guard(threadsLock);
        return std::exchange(finishedThreads, {});
    }
};

void AdminServer::drain(double seconds) {
    std::unique_lock guard(shared_->idleLock);
    shared_->idle.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return shared_->active.load() == 0; });
}

AdminServer::AdminServer(std::string path, Handler handler, HandlerTimeout handlerTimeout, PeerProbe peerUID)
    : path_(std::move(path)), shared_(std::make_shared<Shared>()) {
    shared_->handler = std::move(handler);
    shared_->handlerTimeout = std::move(handlerTimeout);
    shared_->peerUID = std::move(peerUID);
}

AdminServer::~AdminServer() {
    stop();
    endConnections();
}

// Wakes every connection (a blocked read or write ends, a handler's wait is cut; no answer is
// written any more) and joins their threads. A handler's late reply is then dropped.
void AdminServer::endConnections() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(shared_->threadsLock);
        shared_->ending = true;
        for (int fd : shared_->open) ::shutdown(fd, SHUT_RDWR);
        for (const auto& answer : shared_->waiting) {
            std::lock_guard answerGuard(answer->lock);
            answer->cut = true;
            answer->ready.notify_all();
        }
        threads = std::exchange(shared_->finishedThreads, {});
        for (auto& [id, thread] : shared_->running) threads.push_back(std::move(thread));
        shared_->running.clear();
    }
    for (auto& thread : threads) thread.join();
}

std::string AdminServer::timeoutText(double seconds) {
    return "后台处理超时（" + std::to_string(static_cast<long long>(seconds)) + " 秒），稍后再试；一直这样就看看 wendro logs";
}

void AdminServer::start() {
    HostPaths::ensureDirectory(std::filesystem::path(path_).parent_path().string());
    ::unlink(path_.c_str());  // a stale socket of a daemon that died
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throwErrno(errno);
    sockaddr_un address{};
    try {
        address = AdminSocket::address(path_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path_.c_str(), 0600) != 0 ||
        ::listen(fd, 16) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(path_.c_str());
        throwErrno(error);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);  // the connections it gives stay blocking
    std::lock_guard guard(lock_);
    listener_ = fd;
    registration_ = ListenerThread::shared().add(
        fd, std::chrono::milliseconds(200),
        [shared = shared_, fd, receiveTimeout = receiveTimeout_] { return acceptWaiting(shared, fd, receiveTimeout); });
}

void AdminServer::stop() {
    std::lock_guard guard(lock_);
    const int fd = std::exchange(listener_, -1);
    if (fd >= 0) {
        ListenerThread::shared().remove(registration_);
        ::close(fd);
        ::unlink(path_.c_str());
    }
}

ListenerThread::Outcome AdminServer::acceptWaiting(const std::shared_ptr<Shared>& shared, int listener, double receiveTimeout) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ListenerThread::Outcome::drained;
            return ListenerThread::Outcome::failing;
        }
        setTimeouts(fd, receiveTimeout);
        for (auto& thread : shared->takeFinished()) thread.join();
        if (shared->active.fetch_add(1) >= maxConnections) {
            shared->finished();
            ::close(fd);
            continue;
        }
        // Registered before the thread can finish: it moves itself to the finished ones.
        std::lock_guard guard(shared->threadsLock);
        if (shared->ending) {
            shared->finished();
            ::close(fd);
            continue;
        }
        const std::uint64_t id = ++shared->made;
        shared->open.insert(fd);
        shared->running.emplace(id, std::thread(&AdminServer::serve, shared, fd, id));
    }
}

void AdminServer::serve(std::shared_ptr<Shared> shared, int fd, std::uint64_t id) {
    pthread_setname_np(pthread_self(), "wendro.admin");
    struct Finish {
        Shared& shared;
        int fd;
        std::uint64_t id;
        ~Finish() {
            {
                std::lock_guard guard(shared.threadsLock);
                shared.open.erase(fd);
                ::close(fd);
                if (auto mine = shared.running.find(id); mine != shared.running.end()) {
                    shared.finishedThreads.push_back(std::move(mine->second));
                    shared.running.erase(mine);
                }
            }
            shared.finished();
        }
    } finish{*shared, fd, id};
    auto ending = [&] {
        std::lock_guard guard(shared->threadsLock);
        return shared->ending;
    };

    auto peer = shared->peerUID(fd);
    if (!peer || *peer != ::getuid()) return;  // another user: no answer at all

    AdminResponse answer;
    std::optional<AdminRequest> request;
    try {
        request = ProtocolJSON::decode<AdminRequest>(AdminSocket::readLine(fd));
    } catch (const DecodingError& error) {
        answer = AdminResponse::notUnderstood(error.text());
    } catch (const std::exception& error) {
        answer = AdminResponse::notUnderstood(errorText(error));
    }
    if (request) {
        auto box = std::make_shared<Shared::Answer>();
        {
            std::lock_guard guard(shared->threadsLock);
            if (shared->ending) return;
            shared->waiting.insert(box);
        }
        struct Unlist {
            Shared& shared;
            const std::shared_ptr<Shared::Answer>& box;
            ~Unlist() {
                std::lock_guard guard(shared.threadsLock);
                shared.waiting.erase(box);
            }
        } unlist{*shared, box};
        double limit = shared->handlerTimeout(*request);
        shared->handler(*request, [box](AdminResponse response) {
            std::lock_guard guard(box->lock);
            if (box->value) return;
            box->value = std::move(response);
            box->ready.notify_all();
        });
        std::unique_lock guard(box->lock);
        if (box->ready.wait_for(guard, std::chrono::duration<double>(limit), [&] { return box->value || box->cut; })) {
            if (box->cut) return;
            answer = std::move(*box->value);
        } else {
            answer = AdminResponse::failure(timeoutText(limit));
        }
    }
    if (ending()) return;
    std::string line;
    try {
        line = AdminSocket::encodeLine(answer);
    } catch (const std::exception&) {
        return;
    }
    AdminSocket::writeAll(fd, line);
}

// ---------------------------------------------------------------------------------------------

AdminResponse AdminClient::send(const AdminRequest& request, const std::string& path, double timeoutSeconds) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Failure::io(std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_un address{};
    try {
        address = AdminSocket::address(path);
    } catch (const std::system_error& error) {
        throw Failure::io(error.code().message());
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        if (error == ECONNREFUSED || error == ENOENT) throw Failure::daemonNotRunning();
        throw Failure::io("连不上 " + path + "：" + std::strerror(error));
    }
    // Whoever can bind this path could answer anything: only a server of our own user is believed.
    auto server = AdminSocket::peerUID(fd);
    if (!server || *server != ::getuid()) throw Failure::io("连不上 " + path + "：这个 socket 不属于当前用户的 wendro 后台");
    setTimeouts(fd, std::max(1.0, std::floor(timeoutSeconds)));  // 0 would mean no limit at all
    try {
        AdminSocket::writeAll(fd, AdminSocket::encodeLine(request));
        return ProtocolJSON::decode<AdminResponse>(AdminSocket::readLine(fd));
    } catch (const Failure&) {
        throw;
    } catch (const std::exception& error) {
        throw Failure::io("后台没有正常应答：" + errorText(error));
    }
}

AdminResponse AdminClient::sendToCandidates(const AdminRequest& request, const std::vector<std::string>& paths,
                                            double timeoutSeconds) {
    for (const auto& path : paths) {
        try {
            return send(request, path, timeoutSeconds);
        } catch (const Failure& failure) {
            if (failure.kind != Failure::Kind::daemonNotRunning) throw;
        }
    }
    throw Failure::daemonNotRunning();
}

}  // namespace wendro
