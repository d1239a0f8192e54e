// What the built program answers against the real daemon when the user's machine is not what the
// command assumes: an agent switched on that is not installed, `up` on a host paired on another
// relay than the shell names.
#include "WendroHostKit/DaemonHarness.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"

#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

namespace wendro {
namespace {

namespace fs = std::filesystem;
using testing::DaemonHarness;

// The command line beside the harness daemon, without systemd.
hostkittest::ProgramRun wendroAt(DaemonHarness& daemon, const std::vector<std::string>& arguments,
                                 std::map<std::string, std::string> changes = {}) {
    auto environment = daemon.commandLineEnvironment();
    environment["WENDRO_NO_SYSTEMD"] = "1";
    for (auto& [name, value] : changes) environment[name] = value;
    return hostkittest::runWendro(arguments, environment, daemon.root());
}

TEST(CommandLineAnswersTest, EnablingAnAgentSaysWhenItIsNotInstalled) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> links;
        std::string firstLine;
    };
    const std::vector<Case> cases = {
        {"not installed", {}, "! hermes 已启用，但这台电脑上还没检测到它：装好后就会生效\n"},
        {"in ~/.local/bin",
         {{"home/.local/bin/hermes", std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/fake-hermes/hermes"}},
         "✓ hermes 已启用\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness::Options options;
        options.environment["PATH"] = "/usr/bin:/bin";
        options.links = c.links;
        DaemonHarness daemon(options);
        const auto enabled = wendroAt(daemon, {"agents", "enable", "hermes"});
        EXPECT_EQ(enabled.exit, (ProcessExit{true, 0})) << enabled.err;
        EXPECT_TRUE(enabled.out.starts_with(c.firstLine)) << enabled.out;
        EXPECT_EQ(enabled.err, "");
        // Switching off needs nothing installed.
        const auto disabled = wendroAt(daemon, {"agents", "disable", "hermes"});
        EXPECT_EQ(disabled.exit, (ProcessExit{true, 0})) << disabled.err;
        EXPECT_TRUE(disabled.out.starts_with("✓ hermes 已停用\n")) << disabled.out;
        // An ACP agent the daemon does not know is bad input like any other.
        const auto unknown = wendroAt(daemon, {"agents", "enable", "acp:nosuch"});
        EXPECT_EQ(unknown.exit, (ProcessExit{true, 2}));
        EXPECT_EQ(unknown.err, "wendro：没有这个 ACP agent：nosuch\n用法：wendro agents [enable|disable <kind>]\n");
    }
}

// A pairing stays on the relay it was made on: `up` with another WENDRO_RELAY_URL says so beside
// the difference, and how to move.
TEST(CommandLineAnswersTest, UpOnAPairedHostSaysThePairingKeepsItsRelay) {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    // The harness daemon runs the built program: that is the installed copy `up` keeps.
    options.links["home/.local/bin/wendro"] = WENDRO_EXECUTABLE;
    DaemonHarness daemon(options);
    const std::string relay = daemon.relay().httpURL();
    daemon.pairPhone();

    auto up = wendroAt(daemon, {"up", "--no-pair"}, {{"WENDRO_RELAY_URL", relay}});
    EXPECT_EQ(up.exit, (ProcessExit{true, 0})) << up.err;
    EXPECT_EQ(up.out.find("后台还在用它启动时的环境"), std::string::npos) << up.out;
    EXPECT_EQ(up.out.find("只对新的配对起作用"), std::string::npos) << up.out;

    const std::string other = "http://127.0.0.1:9";
    up = wendroAt(daemon, {"up", "--no-pair"}, {{"WENDRO_RELAY_URL", other}});
    EXPECT_EQ(up.exit, (ProcessExit{true, 0})) << up.err;
    EXPECT_NE(up.out.find("✓ 后台已在运行\n"
                          "! 后台还在用它启动时的环境，和这次的不同：\n"
                          "    WENDRO_RELAY_URL：后台是 " +
                          relay + "，这次是 " + other +
                          "\n"
                          "要换上这次的，运行：wendro down && wendro up\n"
                          "! 这台电脑是在 Relay " +
                          relay + " 上配对的，WENDRO_RELAY_URL 只对新的配对起作用：要换到 " + other +
                          "，先运行 wendro unpair，再重新配对\n"),
              std::string::npos)
        << up.out;
    EXPECT_NE(up.out.find("✓ 已配对（"), std::string::npos) << up.out;

    // Without the variable in this shell the daemon's own is the difference; the pairing needs no word.
    up = wendroAt(daemon, {"up", "--no-pair"});
    EXPECT_NE(up.out.find("\n    WENDRO_RELAY_URL：后台是 " + relay + "，这次是 （没有设）\n"), std::string::npos) << up.out;
    EXPECT_EQ(up.out.find("只对新的配对起作用"), std::string::npos) << up.out;
}

// `status` reads the phones from the same state `phones` lists: a phone that joined after the
// group's list was first read is counted at once, not after the next poll of the relay.
TEST(CommandLineAnswersTest, StatusCountsThePhoneThePhonesCommandLists) {
    DaemonHarness daemon;
    daemon.pairPhone();
    ASSERT_TRUE(daemon.waitUntil([&] {
        const auto requests = daemon.relay().events("request");
        return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r["path"] == "/agent/devices"; });
    }));
    daemon.relay().control({{"op", "clients"}, {"clients", {{{"id", "client-1"}, {"addedAt", "2026-12-30T12:00:00Z"}}}}});
    const auto status = wendroAt(daemon, {"status"});
    EXPECT_NE(status.out.find("\n已配对 · 1 台手机\n"), std::string::npos) << status.out;
    const auto phones = wendroAt(daemon, {"phones"});
    EXPECT_EQ(phones.exit, (ProcessExit{true, 0})) << phones.err;
    EXPECT_TRUE(phones.out.starts_with("client-1  ")) << phones.out;
}

// A failure of the relay left behind is not shown once another relay is chosen.
TEST(CommandLineAnswersTest, ARelayChangeClearsTheOldRelaysFailure) {
    DaemonHarness::Options options;
    options.environment["WENDRO_RELAY_URL"] = "";
    DaemonHarness daemon(options);
    // Never paired, the host pairs for the first time, not "again".
    const auto switched = wendroAt(daemon, {"relay", "http://127.0.0.1:9"});
    ASSERT_EQ(switched.exit, (ProcessExit{true, 0})) << switched.err;
    EXPECT_TRUE(switched.out.ends_with("，运行 wendro pair 配对手机\n")) << switched.out;
    EXPECT_EQ(wendroAt(daemon, {"pair", "--no-wait"}).exit, (ProcessExit{true, 1}));
    EXPECT_NE(wendroAt(daemon, {"status"}).out.find("! 配对失败"), std::string::npos);

    const auto moved = wendroAt(daemon, {"relay", daemon.relay().httpURL()});
    EXPECT_EQ(moved.exit, (ProcessExit{true, 0})) << moved.err;
    const auto status = wendroAt(daemon, {"status"});
    EXPECT_EQ(status.out.find("配对失败"), std::string::npos) << status.out;
}

// A daemon that runs another file than the installed program (a rebuild installed over it) is
// named as such by `status`, which says how to move it.
TEST(CommandLineAnswersTest, StatusSaysWhenTheDaemonRunsAReplacedProgram) {
    DaemonHarness::Options options;
    options.links["home/.local/bin/wendro"] = WENDRO_EXECUTABLE;
    DaemonHarness daemon(options);
    const std::string installed = (daemon.home() / ".local/bin/wendro").string();
    const std::string warning = "! 后台跑的不是装好的 " + installed +
                                "（之后又装过新的一份，或者后台是从别处启动的）：运行 wendro up 换上它\n";
    EXPECT_EQ(wendroAt(daemon, {"status"}).out.find(warning), std::string::npos);
    std::filesystem::remove(installed);
    testsupport::writeFile(installed, "#!/bin/sh\n");
    const auto status = wendroAt(daemon, {"status"});
    EXPECT_NE(status.out.find(warning), std::string::npos) << status.out;
}

// Texts that say what happened: `pair --no-wait` does not claim to wait, `terminals end` with no
// terminal neither reports success nor logs that it ended any, and a Hermes without sessions yet
// is an agent ready to use.
TEST(CommandLineAnswersTest, ScreensSayWhatHappened) {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.links["home/.local/bin/hermes"] = std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/fake-hermes/hermes";
    DaemonHarness daemon(options);

    // Not paired is said once, with what to do about it.
    const auto status = wendroAt(daemon, {"status"});
    EXPECT_TRUE(status.out.starts_with("wendro 1.0.5\n")) << status.out;
    EXPECT_NE(status.out.find("\n未配对（运行 wendro pair）\n"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("未配对"), status.out.rfind("未配对")) << status.out;

    const auto paired = wendroAt(daemon, {"pair", "--no-wait"});
    EXPECT_EQ(paired.exit, (ProcessExit{true, 0})) << paired.err;
    EXPECT_EQ(paired.out.find("等待扫码"), std::string::npos) << paired.out;
    EXPECT_TRUE(paired.out.ends_with(" 分钟后过期。\n")) << paired.out;

    const auto ended = wendroAt(daemon, {"terminals", "end"});
    EXPECT_EQ(ended.exit, (ProcessExit{true, 0})) << ended.err;
    EXPECT_EQ(ended.out, "手机没有开着的终端\n");
    const auto agents = wendroAt(daemon, {"agents"});
    EXPECT_NE(agents.out.find(" Hermes (hermes) — 可用 · 0 个任务\n"), std::string::npos) << agents.out;

    // The stop's line comes after everything the daemon logged before it.
    daemon.child().signal(SIGTERM);
    ASSERT_TRUE(daemon.waitForLog("正在收尾"));
    EXPECT_EQ(daemon.log().find("结束了手机开的"), std::string::npos) << daemon.log();
}

// The relay is slow to list the phones (10 s): `status` answers within its own time from what the
// daemon knows, and says the relay's answer is late. The daemon's clock is stepped past the time
// after which an answer that shows the phones asks the relay again.
TEST(CommandLineAnswersTest, StatusAnswersWhileTheRelayIsSlowToListThePhones) {
    const char* faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    ASSERT_TRUE(fs::exists(faketime)) << faketime << " is missing: scripts/setup --test installs libfaketime";
    testsupport::TempFolder clock("wendro-clock");
    const fs::path offset = clock / "offset";
    const auto step = [&](const std::string& text) {
        testsupport::writeFile(clock / "next", text);
        fs::rename(clock / "next", offset);  // read whole at every clock reading
    };
    step("+0\n");
    DaemonHarness::Options options;
    options.environment["LD_PRELOAD"] = faketime;
    options.environment["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    options.environment["FAKETIME_TIMESTAMP_FILE"] = offset.string();
    options.environment["FAKETIME_NO_CACHE"] = "1";
    options.environment["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    options.environment["NO_FAKE_STAT"] = "1";
    DaemonHarness daemon(options);
    daemon.pairPhone();

    const auto devicesAsked = [&] {
        daemon.relay().sync();
        const auto requests = daemon.relay().events("request");
        return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r["path"] == "/agent/devices"; });
    };
    const auto asked = devicesAsked();
    daemon.relay().control({{"op", "rest"}, {"method", "GET"}, {"path", "/agent/devices"}, {"delayMs", 10'000}});
    step("+60s\n");
    const auto status = wendroAt(daemon, {"status"});
    EXPECT_EQ(status.exit, (ProcessExit{true, 0})) << status.out << status.err;
    EXPECT_NE(status.out.find("已配对 · 0 台手机\n! Relay 这次没有及时答复手机列表，台数是上次知道的\n"), std::string::npos)
        << status.out;
    EXPECT_EQ(devicesAsked(), asked + 1) << "the status did not ask the relay again";
}

}  // namespace
}  // namespace wendro
