// The libcurl URL session's threads against a loopback server that holds each request a while.
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"

#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace wendro {
namespace {

namespace asio = boost::asio;

// Threads of this process that URL sessions started (the shared session's too, when a test used it).
int sessionThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "wendro-url") ++count;
    }
    return count;
}

struct HeldRequests {
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    std::atomic<int> served{0};

    static asio::awaitable<LocalHookServer::Reply> answer(HeldRequests* self) {
        const int now = ++self->inFlight;
        for (int seen = self->most.load(); now > seen && !self->most.compare_exchange_weak(seen, now);) {
        }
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
    EXPECT_EQ(sessionThreads(), before);
    EXPECT_EQ(held.served.load(), 7);

    server->stop();
    guard.reset();
    serverIO.stop();
    serving.join();
}

}  // namespace
}  // namespace wendro
