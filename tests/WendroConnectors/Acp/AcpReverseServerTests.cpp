// The reverse-link server on a real Unix socket, with a hub that records what reaches it: the
// hello gate, its buffer limit, refused and silent connections, and stopping.
#include "WendroConnectors/Acp/AcpReverseServer.hpp"

#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include "Support/ProcessTable.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace wendro;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

class RecordingHub final : public AcpReverseHub {
public:
    JSONValue reply = JSONValue::object({{"accepted", true}});
    std::vector<std::pair<std::string, std::string>> notifications;  // (link, method)
    std::vector<std::string> closed;
    std::vector<std::string> hellos;

    asio::awaitable<JSONValue> acceptHello(std::string linkId, JSONValue, std::shared_ptr<JSONRPCPeer>,
                                           std::function<void()>) override {
        hellos.push_back(linkId);
        co_return reply;
    }
    // A "slow" request is answered once the test lets it go; `order` notes when it was.
    std::shared_ptr<OneShotContinuation<JSONValue>> slow = OneShotContinuation<JSONValue>::create();
    bool slowStarted = false;
    std::vector<std::string> order;

    asio::awaitable<JSONValue> handleReverseRequest(std::string, std::string method, JSONValue) override {
        if (method != "slow") throw JSONRPCError(-32602, "请先发 _wendro/hello");
        slowStarted = true;
        JSONValue answer = co_await slow->value();
        order.push_back("handler ended");
        co_return answer;
    }
    asio::awaitable<void> handleReverseNotification(std::string linkId, std::string method, JSONValue) override {
        notifications.emplace_back(linkId, method);
        co_return;
    }
    asio::awaitable<void> reverseLinkClosed(std::string linkId) override {
        closed.push_back(linkId);
        co_return;
    }
};

// One agent end of the socket; `closedByHost` after the host ended the connection.
struct Client {
    explicit Client(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~Client() { ::close(fd); }
    void send(const std::string& text) {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    void notify(const std::string& method) { send(R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{}})" + "\n"); }
    void hello(int id = 1) {
        send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"_wendro/hello","params":{"id":"a","version":1}})" + "\n");
    }
    bool closedByHost() {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            return n == 0;
        }
    }
    int fd = -1;
    std::string received;
};

// The threads of this process that read or write a link.
std::size_t linkThreads() {
    return testsupport::threadsNamed("wendro.acp.read") + testsupport::threadsNamed("wendro.acp.write");
}

class AcpReverseServerTest : public ::testing::Test {
protected:
    AcpReverseServerTest() {
        server = AcpReverseServer::make(io.get_executor(), (folder / "run/acp.sock").string(), hub, 10, clock);
        server->start();
    }
    ~AcpReverseServerTest() override {
        testsupport::runAwaitable(io, server->stop());
        EXPECT_TRUE(testsupport::runUntilIdle(io));
    }
    bool until(const std::function<bool()>& done) { return testsupport::runUntil(io, done, 20s); }

    testsupport::TempFolder folder{"wendro-acp-sock"};
    asio::io_context io;
    ManualClock clock;
    std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
    std::shared_ptr<AcpReverseServer> server;
};

}  // namespace

TEST_F(AcpReverseServerTest, NotificationsWaitForTheHelloAndKeepTheirOrder) {
    Client client(server->path());
    client.notify("one");
    client.notify("two");
    client.notify("three");
    client.hello();
    client.notify("four");
    ASSERT_TRUE(until([&] { return hub->notifications.size() == 4; }));
    std::vector<std::string> methods;
    for (const auto& [link, method] : hub->notifications) methods.push_back(method);
    EXPECT_EQ(methods, (std::vector<std::string>{"one", "two", "three", "four"}));
    ASSERT_TRUE(until([&] {
        return client.received.find(R"("result":{"accepted":true})") != std::string::npos || (client.closedByHost(), false);
    }));
    EXPECT_FALSE(client.closedByHost());
}

TEST_F(AcpReverseServerTest, OnlyAHundredNotificationsWaitAndTheRestAreDroppedWithOneLine) {
    Client client(server->path());
    std::string burst;
    for (int i = 0; i < 150; ++i) burst += R"({"jsonrpc":"2.0","method":"n)" + std::to_string(i) + R"(","params":{}})" + "\n";
    testing::internal::CaptureStderr();
    client.send(burst);
    client.hello();
    // One more after the hello: once it is in, whatever of the burst got through came before it.
    client.notify("after");
    ASSERT_TRUE(until([&] { return !hub->notifications.empty() && hub->notifications.back().second == "after"; }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hub->notifications.size(), 101u);
    EXPECT_EQ(hub->notifications[99].second, "n99");
    std::size_t lines = 0;
    for (auto at = log.find("too many notifications before hello"); at != std::string::npos;
         at = log.find("too many notifications before hello", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

TEST_F(AcpReverseServerTest, RefusedSilentAndStoppedConnectionsAreClosed) {
    hub->reply = JSONValue::object({{"accepted", "yes"}});
    Client refused(server->path());
    refused.notify("early");
    refused.hello();
    ASSERT_TRUE(until([&] { return refused.closedByHost(); }));
    EXPECT_NE(refused.received.find(R"("accepted":"yes")"), std::string::npos);  // the reply is written first
    EXPECT_TRUE(hub->notifications.empty());

    // A hello sent as a notification is only buffered; the timer closes the connection. The
    // refused connection's timer goes first, so the one counted below is the silent one's.
    ASSERT_TRUE(until([&] { return hub->closed.size() == 1 && clock.sleeperCount() == 0; }));
    Client silent(server->path());
    silent.send(R"({"jsonrpc":"2.0","method":"_wendro/hello","params":{"id":"a","version":1}})"
                "\n");
    ASSERT_TRUE(until([&] { return clock.sleeperCount() > 0; }));
    clock.advance(9s);
    testsupport::settle(io);
    EXPECT_FALSE(silent.closedByHost());
    clock.advance(2s);
    ASSERT_TRUE(until([&] { return silent.closedByHost(); }));
    EXPECT_TRUE(hub->hellos.size() == 1u);  // only the refused one asked the hub
    ASSERT_TRUE(until([&] { return hub->closed.size() == 2; }));

    hub->reply = JSONValue::object({{"accepted", true}});
    Client a(server->path()), b(server->path()), c(server->path());
    a.hello();
    // Stopped once the server has taken all three (each has its hello timer): one still waiting
    // to be accepted is only reset, and the hub never hears of it.
    ASSERT_TRUE(until([&] { return hub->hellos.size() == 2 && clock.sleeperCount() == 3; }));
    testsupport::runAwaitable(io, server->stop());
    ASSERT_TRUE(until([&] { return a.closedByHost() && b.closedByHost() && c.closedByHost(); }));
    ASSERT_TRUE(until([&] { return hub->closed.size() == 5; }));

    // It serves again after a new start.
    server->start();
    Client again(server->path());
    again.hello(7);
    ASSERT_TRUE(until([&] { return again.received.find(R"("id":7)") != std::string::npos || (again.closedByHost(), false); }));
}

// Links open when the server stops, one greeted and one still silent: once the stop has
// returned, the hub has heard both close and neither has a thread left.
TEST_F(AcpReverseServerTest, StopReturnsOnceEveryLinkHasEnded) {
    Client greeted(server->path()), silent(server->path());
    greeted.hello();
    ASSERT_TRUE(until([&] { return hub->hellos.size() == 1 && clock.sleeperCount() == 2; }));  // both hello timers
    testsupport::runAwaitable(io, server->stop());
    EXPECT_EQ(hub->closed.size(), 2u);
    EXPECT_EQ(clock.sleeperCount(), 0u);
    // A joined thread stays listed a moment after its join returns.
    EXPECT_TRUE(testsupport::waitUntil([] { return linkThreads() == 0; }));
    EXPECT_TRUE(greeted.closedByHost());
    EXPECT_TRUE(silent.closedByHost());
    testsupport::settle(io);
    EXPECT_EQ(hub->closed.size(), 2u);
}

// A request still being handled when the server stops: the stop returns only after its handler
// has ended, so nothing a link started outlives the server.
TEST_F(AcpReverseServerTest, StopAwaitsTheRequestsStillBeingHandled) {
    Client client(server->path());
    client.hello();
    client.send(R"({"jsonrpc":"2.0","id":2,"method":"slow","params":{}})"
                "\n");
    ASSERT_TRUE(until([&] { return hub->slowStarted; }));
    bool stopped = false;
    asio::co_spawn(io, server->stop(), [&](std::exception_ptr) {
        stopped = true;
        hub->order.push_back("stop returned");
    });
    ASSERT_TRUE(until([&] { return hub->closed.size() == 1; }));
    testsupport::settle(io);
    EXPECT_FALSE(stopped);
    hub->slow->resumeReturning(JSONValue("late"));
    ASSERT_TRUE(until([&] { return stopped; }));
    EXPECT_EQ(hub->order, (std::vector<std::string>{"handler ended", "stop returned"}));
}
