// Pairing as the user meets it: `wendro pair` and `wendro phones` of the built program against the
// real daemon, whose relay is the fixtures relay (started by hand as the README says, with the
// fake phone's scan), a port nobody listens on, a listener that never answers, or an https relay
// with a certificate of its own CA.
#include "WendroConnectorKit/TransportTestSupport.hpp"
#include "WendroHostKit/CLI/ServiceInstaller.hpp"
#include "WendroHostKit/DaemonHarness.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace wendro {
namespace {

using testing::DaemonHarness;
using namespace std::chrono_literals;

// A loopback socket bound to a free port; listening or not.
struct LoopbackPort {
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;
    explicit LoopbackPort(bool listen) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // The kernel completes the handshakes; nobody ever reads or answers.
        if (listen) {
            EXPECT_EQ(::listen(fd.get(), 16), 0);
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

DaemonHarness::Options harness(std::map<std::string, std::string> environment, std::vector<std::string> relayArguments = {}) {
    DaemonHarness::Options options;
    options.environment = std::move(environment);
    options.relayArguments = std::move(relayArguments);
    return options;
}

struct Timed {
    hostkittest::ProgramRun run;
    std::chrono::seconds took;
};

// The command line of the built program with the daemon's folders.
Timed wendroAt(DaemonHarness& daemon, const std::vector<std::string>& arguments) {
    const auto environment = daemon.commandLineEnvironment();
    const auto start = std::chrono::steady_clock::now();
    auto run = hostkittest::runWendro(arguments, environment, daemon.root());
    return {std::move(run), std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)};
}

struct PairFailure {
    std::string name;
    DaemonHarness::Options options;
    std::function<void(DaemonHarness&)> script;
    std::vector<std::string> expected;  // pieces of standard error, in order
    std::chrono::seconds atMost;
};

// `wendro pair --no-wait` fails with status 1 and the expected text, in sane time; a long wait
// says on the way what it waits for. Gives standard output.
std::string expectPairFailure(const PairFailure& c) {
    SCOPED_TRACE(c.name);
    DaemonHarness daemon(c.options);
    if (c.script) c.script(daemon);
    const auto [run, took] = wendroAt(daemon, {"pair", "--no-wait"});
    EXPECT_EQ(run.exit, (ProcessExit{true, 1}));
    std::size_t at = 0;
    for (const auto& piece : c.expected) {
        const auto found = run.err.find(piece, at);
        EXPECT_NE(found, std::string::npos) << piece << "\nin: " << run.err;
        if (found != std::string::npos) at = found + piece.size();
    }
    EXPECT_LE(took, c.atMost);
    return run.out;
}

TEST(RelayFailureTest, PairingSaysWhatWentWrongWithWhichRelayAndWhatToTry) {
    const LoopbackPort closed(false);
    testing::TestCertificates certificates;
    const auto cert = (certificates.dir / "server.pem").string();
    const auto key = (certificates.dir / "server.key").string();
    const auto ca = (certificates.dir / "ca.pem").string();

    const std::vector<PairFailure> cases = {
        {"closed port",
         harness({{"WENDRO_RELAY_URL", closed.url()}}),
         {},
         {"wendro：配对失败：连不上 Relay（" + closed.url() +
              "）：那里没有服务在应答。检查网络和代理设置，或者用 wendro relay 换一个 Relay",
          "（详情：", "）\n"},
         20s},
        {"503",
         harness({}),
         [](DaemonHarness& d) {
             d.relay().control({{"op", "rest"},
                                {"method", "POST"},
                                {"path", "/agent/register"},
                                {"status", 503},
                                {"body", "down for maintenance"}});
         },
         {"wendro：配对失败：Relay（", "）暂时出了问题（HTTP 503）：稍后再试（详情：down for maintenance）\n"},
         20s},
        {"certificate of another CA",
         harness({}, {"--tls", cert, key}),
         {},
         {"wendro：配对失败：Relay（https://127.0.0.1:",
          "）的 HTTPS 证书验证不通过：它用的是自己的 CA 的话，把 SSL_CERT_FILE 设成那个 CA 的证书文件"},
         20s},
    };
    for (const auto& c : cases) expectPairFailure(c);

    // The same https relay with its CA in SSL_CERT_FILE: the REST calls and the session trust it.
    DaemonHarness trusting(harness({{"SSL_CERT_FILE", ca}}, {"--tls", cert, key}));
    const auto [run, took] = wendroAt(trusting, {"pair", "--no-wait"});
    EXPECT_EQ(run.exit, (ProcessExit{true, 0})) << run.err;
    EXPECT_NE(run.out.find("  wendro://pair?relay=https://127.0.0.1:"), std::string::npos) << run.out;
    // Into a file, not a terminal: the code's text form, no colours.
    EXPECT_EQ(run.out.find("\x1b["), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("█"), std::string::npos) << run.out;
    EXPECT_LE(took, 20s);
    EXPECT_EQ(trusting.relay().waitEvents(trusting.io(), "connected", 1).size(), 1u) << "the session over TLS";
}

// The relay's REST call gives up after 60 seconds, well before the daemon (90 s) and the command
// line (95 s) do, so the answer is the relay's failure and not a time-out of the command line.
TEST(RelayFailureTest, ARelayThatNeverAnswersIsGivenUpOnAndTheWaitSaysSo) {
    const LoopbackPort silent(true);
    const auto start = std::chrono::steady_clock::now();
    const std::string out = expectPairFailure(
        {"never answers",
         harness({{"WENDRO_RELAY_URL", silent.url()}}),
         {},
         {"wendro：配对失败：Relay（" + silent.url() +
          "）没有及时回应：稍后再试；一直这样就检查网络和代理设置，或者用 wendro relay 换一个 Relay"},
         95s});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50s);
    EXPECT_EQ(out, "正在向 Relay（" + silent.url() + "）要配对码…（最多等 90 秒，Ctrl-C 可以先离开）\n");
}

TEST(RelayFailureTest, PhonesSayWhenTheListOrARemovalCouldNotBeHad) {
    DaemonHarness daemon;
    // Not paired yet: nothing to remove, and it says so.
    auto removed = wendroAt(daemon, {"phones", "remove", "client-1"}).run;
    EXPECT_EQ(removed.exit, (ProcessExit{true, 1}));
    EXPECT_EQ(removed.err, "wendro：这台电脑还没有配对，没有可以移除的手机\n");
    EXPECT_EQ(removed.out, "");

    daemon.pairPhone();
    daemon.relay().control({{"op", "clients"},
                            {"clients",
                             {{{"id", "client-1"}, {"addedAt", "2026-12-21T21:59:00Z"}},
                              {{"id", "client-2"}, {"addedAt", "2026-12-21T22:00:00Z"}}}}});
    // The relay cannot give the list: no "no phones yet", but why.
    daemon.relay().control({{"op", "rest"}, {"method", "GET"}, {"path", "/agent/devices"}, {"status", 503}, {"body", "busy"}});
    auto listed = wendroAt(daemon, {"phones"}).run;
    EXPECT_EQ(listed.exit, (ProcessExit{true, 1}));
    EXPECT_EQ(listed.err, "wendro：没能从 Relay 取到手机列表：Relay（" + daemon.relay().httpURL() +
                              "）暂时出了问题（HTTP 503）：稍后再试（详情：busy）\n");
    EXPECT_EQ(listed.out, "");
    listed = wendroAt(daemon, {"phones"}).run;
    EXPECT_EQ(listed.exit, (ProcessExit{true, 0})) << listed.err;
    EXPECT_NE(listed.out.find("client-2  "), std::string::npos) << listed.out;

    // An id that is not one of the group's phones: nothing was removed, and it says so.
    removed = wendroAt(daemon, {"phones", "remove", "nosuch"}).run;
    EXPECT_EQ(removed.exit, (ProcessExit{true, 1}));
    EXPECT_EQ(removed.err, "wendro：没有这台手机：nosuch（id 见 wendro phones）\n");
    EXPECT_EQ(removed.out, "");
    // Nor when the list cannot be had to look the id up.
    daemon.relay().control({{"op", "rest"}, {"method", "GET"}, {"path", "/agent/devices"}, {"status", 503}, {"body", "busy"}});
    removed = wendroAt(daemon, {"phones", "remove", "nosuch"}).run;
    EXPECT_EQ(removed.exit, (ProcessExit{true, 1}));
    EXPECT_EQ(removed.err, "wendro：没能从 Relay 取到手机列表：Relay（" + daemon.relay().httpURL() +
                               "）暂时出了问题（HTTP 503）：稍后再试（详情：busy）\n");

    // A listed phone the relay no longer knows (404) is gone already: that removal succeeds.
    daemon.relay().control({{"op", "rest"}, {"method", "DELETE"}, {"path", "/pair/clients/client-2"}, {"status", 404}});
    removed = wendroAt(daemon, {"phones", "remove", "client-2"}).run;
    EXPECT_EQ(removed.exit, (ProcessExit{true, 0})) << removed.err;
    EXPECT_EQ(removed.out, "✓ 已移除这台手机\n");
}

// Reads a child's output until `done` holds for what came so far; false at its end or after 20 s.
bool readUntil(ChildProcess& child, std::string& text, const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done(text)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{child.stdoutPipe.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(child.stdoutPipe.get(), buffer, sizeof buffer);
        if (n <= 0) return done(text);
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// The README's try-out: the fixtures relay on a port of one's choice, its input closed, stays up;
// `wendro pair` waits for the scan; the fake phone's one-line scan of the printed link pairs it.
TEST(PairingTryOutTest, TheFakePhoneScansTheLinkThatPairPrints) {
    // A port free a moment ago can be taken before the relay binds it (any loopback connection's
    // own end may get it): the relay then ends at once without a line, and another port is tried.
    int port = 0;
    ChildProcess relay;
    std::string relayOutput;
    for (int attempt = 0; attempt < 5 && relayOutput.empty(); ++attempt) {
        port = LoopbackPort(false).port;
        SpawnOptions relayOptions;
        relayOptions.executable = "node";
        relayOptions.arguments = {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/relay/relay.mjs", "--port",
                                  std::to_string(port)};
        relayOptions.stdinMode = ChildStdio::null();
        relayOptions.stdoutMode = ChildStdio::pipe();
        relayOptions.stderrMode = ChildStdio::null();
        relay = PlatformProcess::spawn(relayOptions);
        std::string line;
        if (readUntil(relay, line, [](const std::string& t) { return t.find('\n') != std::string::npos; }))
            relayOutput = std::move(line);
    }
    ASSERT_FALSE(relayOutput.empty()) << "the relay never listened";
    EXPECT_EQ(relayOutput, R"({"event":"listening","port":)" + std::to_string(port) + "}\n");

    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    DaemonHarness daemon(harness({{"WENDRO_RELAY_URL", url}}));
    EXPECT_TRUE(relay.running()) << "the relay stays up with its input closed";

    SpawnOptions pairOptions;
    pairOptions.executable = WENDRO_EXECUTABLE;
    pairOptions.arguments = {"pair"};
    pairOptions.environment = daemon.commandLineEnvironment();
    pairOptions.stdinMode = ChildStdio::null();
    pairOptions.stdoutMode = ChildStdio::pipe();
    pairOptions.stderrMode = ChildStdio::null();
    ChildProcess pair = PlatformProcess::spawn(pairOptions);
    const std::regex linkForm(R"(wendro://pair\?relay=\S+&pk=[A-Za-z0-9_-]{43})");
    std::string screen;
    ASSERT_TRUE(readUntil(pair, screen, [&](const std::string& t) { return std::regex_search(t, linkForm); })) << screen;
    std::smatch found;
    std::regex_search(screen, found, linkForm);
    const std::string link = found.str();

    const auto scan = ServiceInstaller::runProcess(
        "node", {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/phone/scan.mjs", link, "测试手机"});
    EXPECT_EQ(scan, (ProcessResult{0, "scanned: \"测试手机\" claimed code 123456 at " + url + "\n"}));

    const std::string paired = "\n✓ 已配对。手机上现在能看到这台电脑了。\n";
    EXPECT_TRUE(readUntil(pair, screen, [&](const std::string& t) { return t.ends_with(paired); })) << screen;
    EXPECT_EQ(pair.wait(), (ProcessExit{true, 0}));

    const auto phones = wendroAt(daemon, {"phones"}).run;
    EXPECT_EQ(phones.exit, (ProcessExit{true, 0})) << phones.err;
    EXPECT_NE(phones.out.find("  测试手机  配对于 "), std::string::npos) << phones.out;
    EXPECT_TRUE(relay.running());
}

}  // namespace
}  // namespace wendro
