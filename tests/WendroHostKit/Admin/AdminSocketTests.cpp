#include "WendroHostKit/Admin/AdminSocket.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/StoreTestSupport.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/ProcessTable.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace wendro {
namespace {

using storetest::modeOf;
using testsupport::readToEnd;
using storetest::TempFolder;
using storetest::writeFile;

AdminServer::Handler echoStatus() {
    return [](AdminRequest request, std::function<void(AdminResponse)> reply) {
        AdminResponse r = AdminResponse::success();
        r.error = std::string(request.caseName());
        reply(r);
    };
}

double fixed(const AdminRequest&) { return 5; }

// Sends raw bytes, optionally ends the writing side, and returns the whole answer.
std::string rawExchange(const std::string& path, const std::string& bytes, bool endWriting = true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = AdminSocket::address(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "connect failed";
    }
    AdminSocket::writeAll(fd, bytes);
    if (endWriting) ::shutdown(fd, SHUT_WR);
    std::string answer = readToEnd(fd);
    ::close(fd);
    return answer;
}

TEST(AdminServer, AnswersOneRequestPerConnectionAndCleansUp) {
    TempFolder tmp;
    auto path = (tmp / "run/admin.sock").string();
    writeFile(path, "stale");
    AdminServer server(path, echoStatus(), fixed);
    server.start();
    EXPECT_EQ(modeOf(tmp / "run"), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    auto answer = AdminClient::send(AdminRequest::make(AdminRequest::Kind::phones), path, 3.5);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.error, "phones");
    EXPECT_EQ(rawExchange(path, R"({"pair":{}})"), "{\"error\":\"pair\",\"ok\":true}\n");  // no final "\n" needed
    server.stop();
    server.stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_THROW(AdminClient::send(AdminRequest::make(AdminRequest::Kind::status), path, 1), AdminClient::Failure);
}

TEST(AdminServer, UnreadableRequestsGetTheNotUnderstoodAnswer) {
    TempFolder tmp;
    auto path = (tmp / "admin.sock").string();
    AdminServer server(path, echoStatus(), fixed);
    server.setReceiveTimeout(0.3);
    server.start();
    for (std::string bytes : {std::string("{}\n"), std::string("not json\n"), std::string(300'000, 'x')}) {
        auto answer = ProtocolJSON::decode<AdminResponse>(rawExchange(path, bytes));
        EXPECT_TRUE(answer.isNotUnderstood()) << bytes.substr(0, 10);
        EXPECT_TRUE(answer.error->starts_with("看不懂的请求：")) << *answer.error;
    }
    // An idle client: the read times out and the answer still comes.
    auto idle = ProtocolJSON::decode<AdminResponse>(rawExchange(path, "", false));
    EXPECT_EQ(idle.code, "unknownRequest");
}

TEST(AdminServer, SlowHandlerIsAnsweredWithItsTimeLimit) {
    TempFolder tmp;
    auto path = (tmp / "admin.sock").string();
    std::function<void(AdminResponse)> late;
    std::mutex lock;
    AdminServer server(
        path,
        [&](AdminRequest, std::function<void(AdminResponse)> reply) {
            std::lock_guard guard(lock);
            late = std::move(reply);
        },
        [](const AdminRequest&) { return 0.2; });
    server.start();
    auto answer = AdminClient::send(AdminRequest::make(AdminRequest::Kind::pair), path, 5);
    EXPECT_EQ(answer, AdminResponse::failure("后台处理超时（0 秒），稍后再试；一直这样就看看 wendro logs"));
    std::lock_guard guard(lock);
    late(AdminResponse::success());  // dropped, harmlessly
    EXPECT_EQ(AdminServer::timeoutText(55), "后台处理超时（55 秒），稍后再试；一直这样就看看 wendro logs");
}

std::size_t threadCount() { return testsupport::threadTable().size(); }

int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = AdminSocket::address(path);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// The server ends while one connection has sent nothing yet and another waits on its handler:
// once it is gone, no thread of it is left, both peers are closed unanswered, and the handler's
// late reply goes nowhere.
TEST(AdminServer, ItsEndClosesConnectionsMidRequestAndLeavesNoThread) {
    TempFolder tmp;
    auto path = (tmp / "run/admin.sock").string();
    const std::size_t before = threadCount();
    std::mutex lock;
    std::condition_variable called;
    std::function<void(AdminResponse)> late;
    int calls = 0;
    auto server = std::make_unique<AdminServer>(
        path,
        [&](AdminRequest, std::function<void(AdminResponse)> reply) {
            std::lock_guard guard(lock);
            late = std::move(reply);
            ++calls;
            called.notify_all();
        },
        [](const AdminRequest&) { return 600.0; });
    server->setReceiveTimeout(600);
    server->start();
    const int silent = connectTo(path);
    const int asking = connectTo(path);  // accepted after the silent one
    AdminSocket::writeAll(asking, AdminSocket::encodeLine(AdminRequest::make(AdminRequest::Kind::status)));
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(called.wait_for(guard, std::chrono::seconds(10), [&] { return calls == 1; }));
    }
    server.reset();
    // A joined thread stays listed a moment after its join returns.
    ASSERT_TRUE(testsupport::waitUntil([&] { return threadCount() <= before; }));
    EXPECT_EQ(readToEnd(silent), "");
    EXPECT_EQ(readToEnd(asking), "");
    std::lock_guard guard(lock);
    late(AdminResponse::success());
    EXPECT_EQ(calls, 1);
    ::close(silent);
    ::close(asking);
}

TEST(AdminServer, TooLongPathFails) {
    TempFolder tmp;
    AdminServer server((tmp / std::string(120, 'a')).string(), echoStatus(), fixed);
    try {
        server.start();
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENAMETOOLONG);
    }
}

TEST(AdminServer, ClientOfAnotherUserIsClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // In /var/tmp, which the other user can traverse wherever /tmp lives.
    testsupport::TempFolder tmp{"wendro-admin", "/var/tmp"};
    tmp.openToEveryone();
    auto path = (tmp / "admin.sock").string();
    AdminServer server(path, echoStatus(), fixed);
    server.start();
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(path.c_str(), 0666);  // let the other user reach the socket, so only the peer check stands
    std::string seen = testsupport::forkAsNobody([&] { return "[" + rawExchange(path, "{\"status\":{}}\n") + "]"; });
    EXPECT_EQ(seen, "[]");
}

TEST(AdminClient, ServerOfAnotherUserIsNotBelieved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // In /var/tmp, which the other user can traverse wherever /tmp lives.
    testsupport::TempFolder tmp{"wendro-admin", "/var/tmp"};
    tmp.openToEveryone();
    auto path = (tmp / "admin.sock").string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        auto address = AdminSocket::address(path);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::chmod(path.c_str(), 0666);
        ::listen(fd, 1);
        (void)!::write(ready[1], "x", 1);
        int client = ::accept(fd, nullptr, nullptr);
        AdminSocket::writeAll(client, "{\"ok\":true}\n");
        ::close(client);
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    try {
        AdminClient::send(AdminRequest::make(AdminRequest::Kind::status), path, 2);
        ADD_FAILURE() << "believed a foreign server";
    } catch (const AdminClient::Failure& failure) {
        EXPECT_EQ(failure.kind, AdminClient::Failure::Kind::io);
        EXPECT_TRUE(std::string(failure.what()).starts_with("连不上 " + path + "：")) << failure.what();
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(AdminClient, CandidatesAreTriedInOrder) {
    TempFolder tmp;
    auto path = (tmp / "b/admin.sock").string();
    AdminServer server(path, echoStatus(), fixed);
    server.start();
    writeFile(tmp / "stale/admin.sock", "");
    auto answer = AdminClient::sendToCandidates(AdminRequest::make(AdminRequest::Kind::status),
                                                {(tmp / "a/admin.sock").string(), path}, 2);
    EXPECT_EQ(answer.error, "status");
    try {
        AdminClient::sendToCandidates(AdminRequest::make(AdminRequest::Kind::status), {(tmp / "a/admin.sock").string()}, 2);
        FAIL();
    } catch (const AdminClient::Failure& failure) {
        EXPECT_EQ(failure.kind, AdminClient::Failure::Kind::daemonNotRunning);
        EXPECT_STREQ(failure.what(), "wendro 后台没有在运行（先运行 wendro up）");
    }
    server.stop();
    // A socket file whose listener is gone counts as no daemon.
    writeFile(path, "");
    EXPECT_THROW(AdminClient::sendToCandidates(AdminRequest::make(AdminRequest::Kind::status), {path}, 2),
                 AdminClient::Failure);
}

}  // namespace
}  // namespace wendro
