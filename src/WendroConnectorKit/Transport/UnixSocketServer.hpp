#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace wendro {

// One accepted Unix-socket peer: a byte stream with a read callback, newline-terminated writes and an
// orderly close. Reads run on the connection's read thread, writes in order on its write thread.
class UnixSocketConnection {
public:
    // `peerPid`: the process at the other end when it connected (0: not known).
    explicit UnixSocketConnection(int descriptor, pid_t peerPid = 0);
    // Closes it (onClose runs if it has not) and returns once its threads are gone.
    ~UnixSocketConnection();
    UnixSocketConnection(const UnixSocketConnection&) = delete;
    UnixSocketConnection& operator=(const UnixSocketConnection&) = delete;

    const std::string& id() const;
    pid_t peerPid() const { return peerPid_; }
    // Only the first call counts. On a connection closed before it was started, calls onClose at once.
    void start(std::function<void(std::string_view bytes)> onData, std::function<void()> onClose);
    // Queues the text and a line feed; returns at once.
    void sendLine(std::string_view text);
    // Closes once every line queued before it has been written.
    void closeAfterPendingWrites();
    void close();
    // Closes it and returns once its threads are gone (called from one of its own callbacks: once
    // the other one is gone). The threads only finish their last read or write, so this is short.
    void closeAndJoin();

    struct State;

private:
    std::shared_ptr<State> state_;
    pid_t peerPid_ = 0;
};

// A Unix-domain stream socket for agents that connect back: a private folder, a 0600 socket file,
// and peers of the same user only.
class UnixSocketServer {
public:
    using OnConnection = std::function<void(std::shared_ptr<UnixSocketConnection>)>;

    UnixSocketServer(std::string path, OnConnection onConnection);
    ~UnixSocketServer();
    UnixSocketServer(const UnixSocketServer&) = delete;
    UnixSocketServer& operator=(const UnixSocketServer&) = delete;

    // Throws std::system_error with the POSIX code. Does nothing when running.
    void start();
    // Stops accepting and removes the socket file; nothing when stopped.
    void stop();
    bool isRunning() const;

    const std::string& path() const { return path_; }

    // The listening socket of start(), for servers with an acceptor of their own: the folder made
    // or checked private (ours, 0700), a stale socket file replaced, the socket file 0600,
    // non-blocking. Peers must still be checked to be this user. Throws std::system_error.
    static int listenPrivately(const std::string& path, int backlog);

    struct Acceptor;

private:
    const std::string path_;
    const OnConnection onConnection_;
    mutable std::mutex mutex_;
    std::unique_ptr<Acceptor> acceptor_;
};

}  // namespace wendro
