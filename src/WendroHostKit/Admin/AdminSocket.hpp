#pragma once
// The admin socket: one JSON request line in, one JSON response line out, per connection.

#include "WendroConnectorKit/Runtime/ListenerThread.hpp"
#include "WendroHostKit/Admin/AdminRequest.hpp"
#include "WendroHostKit/Admin/AdminResponse.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace wendro {

struct AdminSocket {
    static constexpr std::size_t maxLineSize = 262'144;

    // One line without its "\n". Throws std::system_error (ECONNRESET at an empty end of stream,
    // EMSGSIZE past the limit, the read's own error, a time-out included).
    static std::string readLine(int descriptor);
    // Sends everything without SIGPIPE; stops silently on an error.
    static void writeAll(int descriptor, std::string_view bytes);
    // Throws std::system_error(ENAMETOOLONG) for a path of 108 bytes or more.
    static sockaddr_un address(const std::string& path);
    // The user on the other end of a connected Unix socket.
    static std::optional<uid_t> peerUID(int descriptor);
    // Sorted keys, "/" unescaped, one line.
    static std::string encodeLine(const AdminRequest& request);
    static std::string encodeLine(const AdminResponse& response);
};

class AdminServer {
public:
    // How long the daemon lets a request that may wait on the relay run before it answers with
    // its time-out text: longer than one relay REST call (60 s).
    static constexpr double longRequestLimit = 90;

    // Called on a worker thread; `reply` may be called from any thread, once. Late replies are dropped.
    using Handler = std::function<void(AdminRequest request, std::function<void(AdminResponse)> reply)>;
    // Seconds to wait for the handler, per request.
    using HandlerTimeout = std::function<double(const AdminRequest&)>;
    using PeerProbe = std::function<std::optional<uid_t>(int)>;

    // Connections served at once; more are closed unanswered until one ends.
    static constexpr int maxConnections = 32;

    AdminServer(std::string path, Handler handler, HandlerTimeout handlerTimeout, PeerProbe peerUID = &AdminSocket::peerUID);
    ~AdminServer();
    AdminServer(const AdminServer&) = delete;
    AdminServer& operator=(const AdminServer&) = delete;

    // Creates the socket (folder 0700, socket 0600, a stale file replaced) and accepts on the
    // shared listener thread. Throws std::system_error.
    void start();
    // No more connections; the socket file is removed. Connections already accepted are served.
    // The server's end (its destructor) cuts the ones still open and returns once their threads
    // are gone.
    void stop();
    // Waits, at most `seconds`, until every accepted connection has written its answer and closed.
    void drain(double seconds);

    const std::string& path() const { return path_; }
    // How long a connection may stay silent before its request counts as unreadable (10 s).
    void setReceiveTimeout(double seconds) { receiveTimeout_ = seconds; }

    // "后台处理超时（N 秒），稍后再试；一直这样就看看 wendro logs"
    static std::string timeoutText(double seconds);

private:
    struct Shared;
    static ListenerThread::Outcome acceptWaiting(const std::shared_ptr<Shared>& shared, int listener, double receiveTimeout);
    static void serve(std::shared_ptr<Shared> shared, int descriptor, std::uint64_t id);
    void endConnections();

    std::string path_;
    std::shared_ptr<Shared> shared_;
    std::mutex lock_;
    int listener_ = -1;
    double receiveTimeout_ = 10;
    std::uint64_t registration_ = 0;
};

struct AdminClient {
    struct Failure : std::runtime_error {
        // badInput: the daemon found the request's words wrong (an agent it does not know).
        enum class Kind { io, daemonNotRunning, unsupportedRequest, badInput };
        Failure(Kind kindValue, const std::string& text) : std::runtime_error(text), kind(kindValue) {}
        static Failure io(const std::string& message) { return Failure(Kind::io, message); }
        static Failure daemonNotRunning() {
            return Failure(Kind::daemonNotRunning, "wendro 后台没有在运行（先运行 wendro up）");
        }
        static Failure badInput(const std::string& message) { return Failure(Kind::badInput, message); }
        static Failure unsupportedRequest() {
            return Failure(Kind::unsupportedRequest, "后台版本太旧，运行 wendro up 换成新版本后再试");
        }
        Kind kind;
    };

    // What the command line waits for such a request: longer than the daemon's own limit, so that
    // the daemon's answer (its result, or its time-out text) always arrives.
    static constexpr double longRequestWait = AdminServer::longRequestLimit + 5;

    // Trusts only a server that runs as this same user. Throws Failure.
    static AdminResponse send(const AdminRequest& request, const std::string& path, double timeoutSeconds);
    static AdminResponse sendToCandidates(const AdminRequest& request, const std::vector<std::string>& paths,
                                          double timeoutSeconds);
};

}  // namespace wendro
