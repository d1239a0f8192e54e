// What the built program answers against the real daemon when the user's machine is not what the
// command assumes: an agent switched on that is not installed, `up` on a host paired on another
// relay than the shell names.
#include <gtest/gtest.h>

#include "WendroHostKit/DaemonHarness.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"

namespace wendro {
namespace {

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
                          "    WENDRO_RELAY_URL：后台是 " + relay + "，这次是 " + other + "\n"
                          "要换上这次的，运行：wendro down && wendro up\n"
                          "! 这台电脑是在 Relay " + relay + " 上配对的，WENDRO_RELAY_URL 只对新的配对起作用：要换到 " +
                          other + "，先运行 wendro unpair，再重新配对\n"),
              std::string::npos)
        << up.out;
    EXPECT_NE(up.out.find("✓ 已配对（"), std::string::npos) << up.out;

    // Without the variable in this shell the daemon's own is the difference; the pairing needs no word.
    up = wendroAt(daemon, {"up", "--no-pair"});
    EXPECT_NE(up.out.find("\n    WENDRO_RELAY_URL：后台是 " + relay + "，这次是 （没有设）\n"), std::string::npos) << up.out;
    EXPECT_EQ(up.out.find("只对新的配对起作用"), std::string::npos) << up.out;
}

}  // namespace
}  // namespace wendro
