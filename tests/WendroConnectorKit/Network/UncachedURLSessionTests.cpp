// The libcurl URL session's threads against a loopback server that holds each request a while.
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"

#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

#include "Support/ProcessTable.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendro {
namespace {

namespace asio = boost::asio;

// Threads of this process that URL sessions started (the shared session's too, when a test used it).
int sessionThreads() { return static_cast<int>(testsupport::threadsNamed("wendro-url")); }

struct HeldRequests {
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    std::atomic<int> served{0};

    static asio::awaitable<LocalHookServer::Reply> answer(HeldRequests* self) {
        const int now = ++self->inFlight;
        for (int seen = self->most.load(); now > seen && !self->most.compare_exchange_weak(seen, now);) {
        }
        // Held for a while, so that transfers the session runs side by side overlap here: the
        // most in flight counts them, and there is no event for "the session started no more".
        asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
        co_await hold.async_wait(asio::use_awaitable);
        --self->inFlight;
        ++self->served;
        co_return LocalHookServer::Response::json("{}");
    }
};

asio::awaitable<void> fetch(UncachedURLSession* session, std::string url, std::atomic<int>* ok) {
    URLRequest request;
    request.url = *URL::parse(url);
    request.method = "POST";
    request.body = "{}";
    request.timeout = std::chrono::milliseconds(10'000);
    auto response = co_await session->data(request);
    if (response.status == 200) ++*ok;
}

// No thread before the first transfer; one for transfers one after the other; never more than
// the limit at once, the rest wait their turn; the session's end waits for the transfers.
TEST(UncachedURLSession, StartsThreadsOnlyAsTransfersNeedThem) {
    asio::io_context serverIO;
    HeldRequests held;
    testsupport::TempFolder folder("wendro-url-session");
    LocalHookServer::Settings settings;
    settings.supportDirectory = folder.path();
    auto server = LocalHookServer::create(serverIO.get_executor(), settings,
                                          [&held](LocalHookServer::Request) { return HeldRequests::answer(&held); });
    const std::uint16_t port = server->start();
    auto guard = asio::make_work_guard(serverIO);
    std::thread serving([&serverIO] { serverIO.run(); });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/held";

    asio::io_context io;
    std::atomic<int> ok{0};
    const int before = sessionThreads();
    {
        UncachedURLSession::Configuration configuration;
        configuration.maxConcurrent = 2;
        UncachedURLSession session(configuration);
        EXPECT_EQ(sessionThreads(), before);
        testsupport::runAwaitable(io, fetch(&session, url, &ok));
        testsupport::runAwaitable(io, fetch(&session, url, &ok));
        EXPECT_EQ(sessionThreads(), before + 1);
        EXPECT_EQ(held.most.load(), 1);

        for (int i = 0; i < 5; ++i) asio::co_spawn(io, fetch(&session, url, &ok), asio::detached);
        ASSERT_TRUE(testsupport::runUntil(io, [&] { return ok.load() == 7; }));
        EXPECT_EQ(held.most.load(), 2);
        EXPECT_EQ(sessionThreads(), before + 2);
    }
    // A joined thread leaves /proc a moment after its join returns: the kernel wakes the joiner
    // before it reaps the thread.
    EXPECT_TRUE(testsupport::waitUntil([&] { return sessionThreads() == before; }));
    EXPECT_EQ(held.served.load(), 7);

    asio::co_spawn(serverIO, server->stop(), asio::use_future).get();
    guard.reset();
    serverIO.stop();
    serving.join();
}

// A loopback HTTP/1.1 server that keeps each connection open and counts the connections it took.
class KeepAliveServer {
public:
    KeepAliveServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptAll(); });
    }
    ~KeepAliveServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        for (auto& connection : connections_) connection.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/devices"; }
    int accepted() const { return accepted_.load(); }

private:
    void acceptAll() {
        for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            ++accepted_;
            connections_.emplace_back([fd] { serve(fd); });
        }
    }
    // Answers each request head with a small JSON body until the client closes.
    static void serve(int fd) {
        std::string pending;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
                pending.erase(0, end + 4);
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
                if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
            }
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

// A poll that asks every so often goes over the one connection it opened first, not a new one
// per request, while the session lives.
TEST(UncachedURLSession, RequestsOneAfterTheOtherShareOneConnection) {
    KeepAliveServer server;
    asio::io_context io;
    {
        UncachedURLSession session(UncachedURLSession::Configuration{});
        for (int i = 0; i < 3; ++i) {
            URLRequest request;
            request.url = *URL::parse(server.url());
            request.method = "GET";
            request.timeout = std::chrono::milliseconds(10'000);
            EXPECT_EQ(testsupport::runAwaitable(io, session.data(request)).status, 200);
        }
        EXPECT_EQ(server.accepted(), 1);
    }
}

}  // namespace
}  // namespace wendro
