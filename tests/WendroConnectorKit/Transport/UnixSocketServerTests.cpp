#include "WendroConnectorKit/Transport/UnixSocketServer.hpp"

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include "Support/FailureOf.hpp"
#include "Support/Files.hpp"
#include "Support/ProcessTable.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace wendro;
namespace fs = std::filesystem;

namespace {

int connectUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using testsupport::readToEnd;
using testsupport::errorCodeOf;
using testsupport::modeOf;

struct Accepted {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<UnixSocketConnection>> connections;
    void add(std::shared_ptr<UnixSocketConnection> c) {
        std::lock_guard lock(m);
        connections.push_back(std::move(c));
        cv.notify_all();
    }
    std::shared_ptr<UnixSocketConnection> next(std::size_t index) {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return connections.size() > index; });
        return connections.size() > index ? connections[index] : nullptr;
    }
};

struct UnixSocketFixture : ::testing::Test {
    testsupport::TempFolder tmp{"wendro-unix"};
    fs::path dir = tmp / "sockets";  // the server makes it
};

}  // namespace

TEST_F(UnixSocketFixture, PreparesAPrivateFolderAndGuardsThePath) {
    Accepted accepted;
    std::string path = (dir / "run" / "acp.sock").string();
    UnixSocketServer server(path, [&](auto c) { accepted.add(std::move(c)); });
    server.start();
    server.start();  // running: nothing happens
    EXPECT_EQ(modeOf(dir / "run"), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    UnixSocketServer rival(path, [](auto) {});
    EXPECT_EQ(errorCodeOf([&] { rival.start(); }), EADDRINUSE);
    server.stop();
    EXPECT_FALSE(fs::exists(path));
    server.stop();

    // A stale socket file nobody listens on is replaced; a regular file is left alone.
    {
        UnixSocketServer first(path, [](auto) {});
        first.start();
    }
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(stale);
    fs::permissions(dir / "run", fs::perms(0755));
    server.start();
    EXPECT_EQ(modeOf(dir / "run"), 0700u);
    server.stop();
    std::ofstream(path) << "keep";
    EXPECT_EQ(errorCodeOf([&] { server.start(); }), EEXIST);
    EXPECT_TRUE(fs::is_regular_file(path));

    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "real", dir / "link");
    UnixSocketServer viaLink((dir / "link" / "s.sock").string(), [](auto) {});
    EXPECT_EQ(errorCodeOf([&] { viaLink.start(); }), ENOTDIR);

    std::string base = (dir / "n").string() + "/";
    std::string name107 = base + std::string(107 - base.size(), 'a');
    UnixSocketServer longest(name107, [](auto) {});
    EXPECT_EQ(errorCodeOf([&] { longest.start(); }), 0);
    UnixSocketServer tooLong(name107 + "b", [](auto) {});
    EXPECT_EQ(errorCodeOf([&] { tooLong.start(); }), ENAMETOOLONG);
}

TEST_F(UnixSocketFixture, LinesFlowBothWaysAndCloseIsOrderly) {
    Accepted accepted;
    std::string path = (dir / "acp.sock").string();
    UnixSocketServer server(path, [&](auto c) { accepted.add(std::move(c)); });
    server.start();

    int client = connectUnix(path);
    ASSERT_GE(client, 0);
    auto connection = accepted.next(0);
    ASSERT_TRUE(connection);
    std::mutex m;
    std::condition_variable cv;
    std::string received;
    int closes = 0;
    connection->start(
        [&](std::string_view bytes) {
            std::lock_guard lock(m);
            received += bytes;
            cv.notify_all();
        },
        [&] {
            std::lock_guard lock(m);
            ++closes;
            cv.notify_all();
        });
    connection->sendLine("abc");
    connection->sendLine("");
    for (int i = 0; i < 100; ++i) connection->sendLine(std::to_string(i));
    connection->closeAfterPendingWrites();
    connection->sendLine("dropped");
    std::string expected = "abc\n\n";
    for (int i = 0; i < 100; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(readToEnd(client), expected);
    ::close(client);
    {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return closes == 1; });
    }
    EXPECT_EQ(closes, 1);
    connection->close();
    EXPECT_EQ(closes, 1);

    // The peer's bytes all arrive before its end of stream closes the connection.
    int second = connectUnix(path);
    auto other = accepted.next(1);
    std::string big(300'000, 'x');
    std::thread writer([&] {
        ::send(second, big.data(), big.size(), MSG_NOSIGNAL);
        ::close(second);
    });
    received.clear();
    closes = 0;
    std::size_t atClose = 0;
    other->start(
        [&](std::string_view bytes) {
            std::lock_guard lock(m);
            received += bytes;
        },
        [&] {
            std::lock_guard lock(m);
            atClose = received.size();
            ++closes;
            cv.notify_all();
        });
    writer.join();
    {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return closes == 1; });
    }
    EXPECT_EQ(atClose, big.size());

    // Closed before it was started: start reports the close at once.
    int third = connectUnix(path);
    auto early = accepted.next(2);
    early->close();
    bool told = false;
    early->start([](std::string_view) {}, [&] { told = true; });
    EXPECT_TRUE(told);
    ::close(third);
}

// A connection dropped by its owner, with the peer still there and quiet: once it is gone its
// threads are gone too, with everything its callbacks hold.
TEST_F(UnixSocketFixture, DroppingAConnectionEndsItsThreads) {
    Accepted accepted;
    std::string path = (dir / "acp.sock").string();
    UnixSocketServer server(path, [&](auto c) { accepted.add(std::move(c)); });
    server.start();
    int client = connectUnix(path);
    ASSERT_GE(client, 0);
    auto connection = accepted.next(0);
    ASSERT_TRUE(connection);
    {
        std::lock_guard lock(accepted.m);
        accepted.connections.clear();
    }
    auto held = std::make_shared<int>(0);
    auto closes = std::make_shared<int>(0);
    connection->start([held](std::string_view) {}, [held, closes] { ++*closes; });
    connection->sendLine("hi");
    char reply[3];
    ASSERT_EQ(::read(client, reply, sizeof reply), 3);
    connection.reset();
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*closes, 1);  // dropped means closed
    // An ended thread leaves /proc a moment after its join returns.
    EXPECT_TRUE(testsupport::waitUntil(
        [] { return testsupport::threadsNamed("wendro.acp.read") + testsupport::threadsNamed("wendro.acp.write") == 0; }));
    ::close(client);
}

TEST_F(UnixSocketFixture, PeersOfAnotherUserAreRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    // In /var/tmp, which the other user can traverse wherever the checkout or /tmp lives.
    testsupport::TempFolder shared{"wendro-unix-peer", "/var/tmp"};
    dir = shared.path();
    Accepted accepted;
    std::string path = (dir / "acp.sock").string();
    UnixSocketServer server(path, [&](auto c) { accepted.add(std::move(c)); });
    server.start();
    // Let the other user reach the socket; the credential check must still refuse it.
    fs::permissions(dir, fs::perms(0755));
    fs::permissions(path, fs::perms(0666));
    SpawnOptions options;
    options.executable = "setpriv";
    options.arguments = {"--reuid=65534",
                         "--regid=65534",
                         "--clear-groups",
                         "/usr/bin/python3",
                         "-c",
                         "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
                         "print(len(s.recv(10)))",
                         path};
    options.stdoutMode = ChildStdio::pipe();
    auto child = PlatformProcess::spawn(options);
    std::string out = readToEnd(child.stdoutPipe.get());
    EXPECT_TRUE(child.wait().success());
    EXPECT_EQ(out, "0\n");  // the server closed the connection without a word
    int own = connectUnix(path);
    ASSERT_TRUE(accepted.next(0));
    ::close(own);
    std::lock_guard lock(accepted.m);
    EXPECT_EQ(accepted.connections.size(), 1u);
}
