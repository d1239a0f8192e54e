// The bridge's loopback endpoint as the daemon meets it, with the scripted app-server behind it:
// sessions replaced and gone stale, refused sends, answers polled back, and a daemon that stops
// polling losing its session when its queue overflows.
#include "WendroProtocol/URL.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectors/Codex/CodexDesktopBridgeHost.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

using namespace wendro;

namespace {

boost::asio::awaitable<URLResponse> post(int port, std::string token, std::string path, std::string body) {
    UncachedURLSession session(UncachedURLSession::Configuration{});
    URLRequest request;
    request.method = "POST";
    request.url = *URL::parse("http://127.0.0.1:" + std::to_string(port) + path);
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    request.body = std::move(body);
    request.timeout = std::chrono::seconds(25);
    request.maxResponseBytes = 64 << 20;
    co_return co_await session.data(std::move(request));
}

boost::asio::awaitable<std::optional<std::uint16_t>> portOf(std::shared_ptr<CodexDesktopBridgeHost> host) {
    co_return host->port();
}

boost::asio::awaitable<bool> holdsPoll(std::shared_ptr<CodexDesktopBridgeHost> host) { co_return host->holdsPoll(); }

template <class T>
boost::asio::awaitable<void> release(std::shared_ptr<T> object) {
    object.reset();
    co_return;
}

// A bridge over the scripted app-server in `scenario`, its desktop side on pipes, its context on a
// thread of its own; the desktop's handshake done.
class ScriptedBridge {
public:
    explicit ScriptedBridge(const std::string& scenario)
        : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
        if (::pipe2(in_, O_CLOEXEC) != 0 || ::pipe2(out_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        CodexDesktopBridgeHost::Options options;
        options.executable = "/usr/bin/node";
        options.arguments = {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/codex-scripted/app-server.mjs", scenario};
        options.environment = {{"PATH", "/usr/bin:/bin"}};
        options.directory = root_ / "bridge";
        options.clock = &systemClock();
        options.desktopInput = in_[0];
        options.desktopOutput = out_[1];
        host_ = CodexDesktopBridgeHost::create(io_.get_executor(), options);
        finished_ = boost::asio::co_spawn(io_, host_->run(), boost::asio::use_future);
        desktop_ = testsupport::PipeLines(out_[0]);
        desktopSays("{\"method\":\"initialize\",\"id\":0}\n{\"method\":\"initialized\"}\n");
        if (!desktop_.next(testsupport::lineLimitMs)) throw std::runtime_error("no initialize answer");
        std::optional<std::uint16_t> port;
        testsupport::waitUntil([&] { return (port = run(portOf(host_))).has_value(); });
        port_ = port.value_or(0);
    }
    ~ScriptedBridge() {
        ::close(in_[1]);
        finished_.wait_for(std::chrono::milliseconds(testsupport::lineLimitMs));
        run(release(std::move(host_)));
        guard_.reset();
        io_.stop();
        thread_.join();
        for (int fd : {in_[0], out_[0], out_[1]}) ::close(fd);
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        auto done = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
        if (done.wait_for(std::chrono::seconds(25)) != std::future_status::ready) throw std::runtime_error("no answer");
        return done.get();
    }
    std::future<URLResponse> send(std::string path, std::string body) {
        return boost::asio::co_spawn(io_, post(port_, host_->token(), std::move(path), std::move(body)),
                                     boost::asio::use_future);
    }
    bool holdsPoll() { return run(::holdsPoll(host_)); }
    std::pair<int, std::string> call(std::string path, std::string body = "{}") {
        URLResponse response = run(post(port_, host_->token(), std::move(path), std::move(body)));
        return {response.status, response.body};
    }
    void desktopSays(const std::string& bytes) {
        if (::write(in_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("desktop write");
    }
    testsupport::PipeLines& desktop() { return desktop_; }

private:
    testsupport::TempFolder root_{"codex-bridge"};
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
    int in_[2]{-1, -1}, out_[2]{-1, -1};
    std::shared_ptr<CodexDesktopBridgeHost> host_;
    std::future<std::int32_t> finished_;
    testsupport::PipeLines desktop_;
    int port_ = 0;
};

std::string sessionOf(const std::pair<int, std::string>& connected) {
    auto answer = JSONValue::parse(connected.second);
    return *answer["session"]->stringValue();
}

}  // namespace

TEST(CodexBridgeEndpointTest, SessionsSendsAndPolls) {
    ScriptedBridge bridge("plain");
    const auto connected = bridge.call("/connect");
    ASSERT_EQ(connected.first, 200) << connected.second;
    EXPECT_EQ(*JSONValue::parse(connected.second)["initialize"], JSONValue::parse(R"({"userAgent":"scripted"})"));
    const std::string first = sessionOf(connected);

    // A held poll of the first session is overtaken by a second /connect.
    auto held = bridge.send("/poll", JSONValue::object({{"session", first}}).serialized());
    ASSERT_TRUE(testsupport::waitUntil([&] { return bridge.holdsPoll(); }));
    const std::string second = sessionOf(bridge.call("/connect"));
    ASSERT_EQ(held.wait_for(std::chrono::milliseconds(testsupport::lineLimitMs)), std::future_status::ready);
    const URLResponse replaced = held.get();
    EXPECT_EQ(std::make_pair(replaced.status, replaced.body), std::make_pair(409, std::string("replaced")));
    EXPECT_EQ(bridge.call("/poll", JSONValue::object({{"session", first}}).serialized()),
              std::make_pair(409, std::string("stale session")));
    EXPECT_EQ(bridge.call("/poll", "not json"), std::make_pair(409, std::string("stale session")));

    const std::string stale = "stale or unsupported command";
    auto sendOf = [&](const std::string& session, const std::string& message) {
        return bridge.call("/send", R"({"session":")" + session + R"(","message":)" + message + "}");
    };
    EXPECT_EQ(bridge.call("/send", "{}"), std::make_pair(400, std::string("invalid message")));
    EXPECT_EQ(bridge.call("/send", R"({"session":7,"message":{}})"), std::make_pair(400, std::string("invalid message")));
    EXPECT_EQ(sendOf(second, R"({"method":"turn/start"})"), std::make_pair(409, stale)) << "a notification";
    EXPECT_EQ(sendOf(second, R"({"id":1,"method":"account/read"})"), std::make_pair(409, stale));
    EXPECT_EQ(sendOf(first, R"({"id":1,"method":"thread/start","params":{"cwd":"/w"}})"), std::make_pair(409, stale));

    // An accepted request's answer comes back to the poll with the daemon's own id.
    EXPECT_EQ(sendOf(second, R"({"id":41,"method":"thread/start","params":{"cwd":"/w"}})"),
              std::make_pair(200, std::string("{}")));
    std::vector<JSONValue> polled;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        auto answer = bridge.call("/poll", JSONValue::object({{"session", second}}).serialized());
        const JSONValue messages = JSONValue::parse(answer.second);
        for (const auto& m : *messages.arrayValue()) polled.push_back(m);
        return !polled.empty();
    }));
    EXPECT_EQ(*polled.front()["id"], JSONValue(41));
    EXPECT_EQ(*polled.front().valueAtPath({"result", "thread", "id"}), JSONValue("t1"));
}

TEST(CodexBridgeEndpointTest, ADaemonThatStopsPollingLosesItsSession) {
    ScriptedBridge bridge("bench");
    const std::string session = sessionOf(bridge.call("/connect"));
    // Two turns stream 600 notifications for the daemon; nobody polls.
    for (int turn = 1; turn <= 2; ++turn) {
        bridge.desktopSays(
            JSONValue::object({{"id", turn}, {"method", "thread/start"}, {"params", JSONValue::object({{"cwd", "/w"}})}})
                .serialized() +
            "\n");
        bridge.desktopSays(JSONValue::object({{"id", 10 + turn},
                                              {"method", "turn/start"},
                                              {"params", JSONValue::object({{"threadId", "t" + std::to_string(turn)},
                                                                            {"input", JSONValue::array({})}})}})
                               .serialized() +
                           "\n");
    }
    int completed = 0;
    while (completed < 2) {
        auto line = bridge.desktop().next(testsupport::lineLimitMs);
        ASSERT_TRUE(line) << "the turns never ended";
        if (line->find("\"turn/completed\"") != std::string::npos) ++completed;
    }
    EXPECT_EQ(bridge.call("/poll", JSONValue::object({{"session", session}}).serialized()),
              std::make_pair(409, std::string("stale session")));
    EXPECT_EQ(bridge.call("/send", R"({"session":")" + session + R"(","message":{"id":1,"method":"thread/read"}})"),
              std::make_pair(409, std::string("stale or unsupported command")));
    EXPECT_EQ(bridge.call("/connect").first, 200) << "it may connect again";
}
