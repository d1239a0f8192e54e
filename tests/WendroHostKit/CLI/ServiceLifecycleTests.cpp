// The built program's `up`, `status`, `down`, `uninstall` and `update` with a real daemon started
// in the background (no systemd), each in a temporary home under the build folder.
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroConnectors/Claude/ClaudeHookInstaller.hpp"
#include "WendroHostKit/CLI/DaemonControl.hpp"
#include "WendroHostKit/CLI/ServiceInstaller.hpp"
#include "WendroHostKit/CLI/Updater.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace wendro {
namespace {

using namespace hostkittest;

struct LifecycleFixture : ::testing::Test {
    // Under the build folder: the program is hard-linked into it.
    testsupport::TempFolder tmp{"lc", WENDRO_BINARY_DIR};
    fs::path root;
    std::map<std::string, std::string> environment;
    fs::path program;  // a link to the built program, which uninstall and update may replace
    HostPaths paths;

    void SetUp() override {
        root = tmp.path();
        environment = {{"HOME", (root / "home").string()},
                       {"XDG_CONFIG_HOME", (root / "cfg").string()},
                       {"XDG_DATA_HOME", (root / "data").string()},
                       {"XDG_RUNTIME_DIR", (root / "run").string()},
                       {"PATH", "/usr/bin:/bin"},
                       {"WENDRO_NO_SYSTEMD", "1"},
                       // Never the real relay: a closed loopback port.
                       {"WENDRO_RELAY_URL", "http://127.0.0.1:9"}};
        program = root / "home/.local/bin/wendro";
        fs::create_directories(program.parent_path());
        fs::create_hard_link(WENDRO_EXECUTABLE, program);
        paths = HostPaths::resolve(environment, environment["HOME"], ::getuid());
    }

    void TearDown() override { DaemonControl::make(paths, environment).stopDaemon(10); }

    std::optional<pid_t> daemonPid() const { return InstanceLock::probe(paths.lockFile()).pid; }

    ProgramRun run(const std::vector<std::string>& arguments) {
        SpawnOptions options;
        options.executable = program.string();
        options.arguments = arguments;
        options.environment = environment;
        const fs::path out = root / "out", err = root / "err";
        UniqueFd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        UniqueFd errFd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        options.stdinMode = ChildStdio::null();
        options.stdoutMode = ChildStdio::from(outFd.get());
        options.stderrMode = ChildStdio::from(errFd.get());
        ProgramRun result;
        result.exit = PlatformProcess::spawn(options).wait();
        result.out = readFile(out);
        result.err = readFile(err);
        return result;
    }
};

TEST_F(LifecycleFixture, UpStatusDownUninstallInTheBackground) {
    auto up = run({"up", "--no-pair"});
    EXPECT_TRUE(up.exit.success()) << up.out << up.err;
    EXPECT_TRUE(
        up.out.starts_with("✓ 已在后台启动（这台机器没有 systemd 用户会话，用 nohup 起在后台；重启后要再运行 wendro up）\n"))
        << up.out;
    EXPECT_TRUE(up.out.ends_with("! 还没有配对手机。准备好后运行 wendro pair\n")) << up.out;
    EXPECT_TRUE(fs::exists(paths.logFile()));
    // Started from this process's folder, the daemon keeps none of it.
    ASSERT_TRUE(daemonPid());
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*daemonPid()) + "/cwd"), fs::path(environment["HOME"]));

    up = run({"up", "--no-pair"});
    EXPECT_TRUE(up.exit.success());
    EXPECT_TRUE(up.out.starts_with("✓ 后台已在运行\n")) << up.out;

    auto status = run({"status", "--json"});
    EXPECT_TRUE(status.exit.success());
    const auto json = nlohmann::json::parse(status.out);
    EXPECT_EQ(json["daemon"], "running");
    EXPECT_EQ(json["daemonVersion"], "1.0.5");

    // Piped, not a terminal: no pairing code is shown.
    up = run({"up"});
    EXPECT_TRUE(up.out.ends_with("! 还没有配对手机。不在终端里，不显示配对码：在终端里运行 wendro pair 配对手机\n")) << up.out;

    const auto logs = run({"logs"});
    EXPECT_TRUE(logs.exit.success());
    EXPECT_NE(logs.out.find("Z [wendro.agent:daemon] INFO: 已启动："), std::string::npos) << logs.out;

    auto down = run({"down"});
    EXPECT_TRUE(down.exit.success());
    EXPECT_EQ(down.out, "✓ 已停止后台\n");
    EXPECT_EQ(run({"status"}).exit, (ProcessExit{true, 3}));
    EXPECT_EQ(run({"down"}).out, "✓ 后台本来就没有在运行\n");

    const auto uninstall = run({"uninstall", "--purge", "--yes"});
    EXPECT_TRUE(uninstall.exit.success());
    // Never paired: no phone has this computer to show offline. Each file and folder it removes
    // named, the program first.
    EXPECT_TRUE(uninstall.out.starts_with("✓ 后台本来就没有在运行\n✓ 已删除 " + program.string() + "\n✓ 已删除 " +
                                          paths.configDirectory + "\n✓ 已删除 " + paths.dataDirectory + "\n"))
        << uninstall.out;
    EXPECT_TRUE(uninstall.out.ends_with("\n✓ 已卸载并删除数据。这台电脑没有配对过，手机上没有它。\n")) << uninstall.out;
    EXPECT_FALSE(fs::exists(program));
    EXPECT_FALSE(fs::exists(paths.configDirectory));
    EXPECT_FALSE(fs::exists(paths.dataDirectory));
    EXPECT_TRUE(fs::exists(WENDRO_EXECUTABLE));
}

// A daemon already running keeps the environment it was started with: `up` from a shell with
// another relay, or a PATH that finds an agent program the daemon's does not, says what differs
// and that `down` then `up` applies it, which it does. A PATH that finds nothing new (~/.local/bin
// added, as `scripts/run` advises, or an IDE's terminal with folders of its own) is no difference.
TEST_F(LifecycleFixture, UpSaysWhatAChangedShellWouldChangeAndDownUpAppliesIt) {
    ASSERT_TRUE(run({"up", "--no-pair"}).exit.success());
    for (const std::string& path :
         {environment["HOME"] + "/.local/bin:/usr/bin:/bin", (root / "ide/bin").string() + ":/usr/local/sbin:/usr/bin:/bin"}) {
        fs::create_directories(root / "ide/bin");
        writeFile(root / "ide/bin/helper", "#!/bin/sh\n", fs::perms::owner_all);
        auto shell = environment;
        shell["PATH"] = path;
        std::swap(environment, shell);
        const auto up = run({"up", "--no-pair"});
        std::swap(environment, shell);
        EXPECT_TRUE(up.exit.success()) << up.err;
        EXPECT_EQ(up.out.find("后台还在用它启动时的环境"), std::string::npos) << path << "\n" << up.out;
    }

    const fs::path agents = root / "agents/bin";
    fs::create_directories(agents);
    fs::create_symlink(std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/fake-hermes/hermes", agents / "hermes");
    environment["WENDRO_RELAY_URL"] = "http://127.0.0.1:10";
    environment["PATH"] = agents.string() + ":/usr/bin:/bin";
    auto up = run({"up", "--no-pair"});
    EXPECT_TRUE(up.exit.success()) << up.err;
    EXPECT_TRUE(
        up.out.starts_with("✓ 后台已在运行\n"
                           "! 后台还在用它启动时的环境，和这次的不同：\n"
                           "    WENDRO_RELAY_URL：后台是 http://127.0.0.1:9，这次是 http://127.0.0.1:10\n"
                           "    PATH：换成这次的，后台会找到 Hermes（" +
                           (agents / "hermes").string() +
                           "）\n"
                           "要换上这次的，运行：wendro down && wendro up\n"))
        << up.out;

    ASSERT_TRUE(run({"down"}).exit.success());
    up = run({"up", "--no-pair"});
    EXPECT_TRUE(up.exit.success()) << up.err;
    EXPECT_EQ(up.out.find("后台还在用它启动时的环境"), std::string::npos) << up.out;
    const auto status = nlohmann::json::parse(run({"status", "--json"}).out);
    EXPECT_EQ(status["path"], agents.string() + ":/usr/bin:/bin");
    EXPECT_EQ(status["relayOverride"], "http://127.0.0.1:10");
    EXPECT_EQ(status["relayURL"], "http://127.0.0.1:10");
}

// A relay address with a user or a password in it is refused before anything starts, and never
// echoed: `status` and the log show the address.
TEST_F(LifecycleFixture, ARelayURLWithCredentialsIsRefusedAndNotEchoed) {
    environment["WENDRO_RELAY_URL"] = "https://someone:s3cret@relay.example.com";
    auto up = run({"up", "--no-pair"});
    EXPECT_EQ(up.exit, (ProcessExit{true, 2}));
    EXPECT_EQ(up.err, "wendro：WENDRO_RELAY_URL：Relay 地址里不能带用户名或密码（@ 前面的部分）：去掉它们再试\n");
    EXPECT_EQ(up.out, "");
    EXPECT_FALSE(InstanceLock::probe(paths.lockFile()).held);

    // Started by hand, the daemon refuses it too, and its log keeps the secret out.
    SpawnOptions daemon;
    daemon.executable = program.string();
    daemon.arguments = {"daemon"};
    daemon.environment = environment;
    fs::create_directories(paths.dataDirectory);
    UniqueFd log(::open(paths.logFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    daemon.stdinMode = ChildStdio::null();
    daemon.stdoutMode = ChildStdio::from(log.get());
    daemon.stderrMode = ChildStdio::from(log.get());
    EXPECT_EQ(PlatformProcess::spawn(daemon).wait(), (ProcessExit{true, 2}));
    const std::string logged = readFile(paths.logFile());
    EXPECT_NE(logged.find("Relay 地址里不能带用户名或密码"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;

    // `wendro relay` refuses it before asking the daemon, which would say the address.
    environment["WENDRO_RELAY_URL"] = "http://127.0.0.1:9";
    ASSERT_TRUE(run({"up", "--no-pair"}).exit.success());
    environment.erase("WENDRO_RELAY_URL");
    const auto relay = run({"relay", "https://me:pw@relay.example.com"});
    EXPECT_EQ(relay.exit, (ProcessExit{true, 2}));
    EXPECT_EQ(
        relay.err,
        "wendro：Relay 地址里不能带用户名或密码（@ 前面的部分）：去掉它们再试\n用法：wendro relay [prod|test|<url>] [--unpair]\n");
    EXPECT_EQ(relay.out.find("pw@"), std::string::npos) << relay.out;
}

// Under systemd, `down` says the service comes back at the next login, and `uninstall`, which
// takes the service away, does not. systemd itself is played by a fake systemctl.
TEST_F(LifecycleFixture, UninstallSaysNothingOfALaterStart) {
    const fs::path fakes = root / "fake-bin";
    writeFile(fakes / "systemctl", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
    environment.erase("WENDRO_NO_SYSTEMD");
    environment["PATH"] = fakes.string() + ":/usr/bin:/bin";
    writeFile(paths.unitFile(), "[Unit]\n");
    EXPECT_EQ(run({"down"}).out, "✓ 已停止后台服务（开机或登录后仍会自动启动；彻底去掉用 wendro uninstall）\n");
    const auto uninstall = run({"uninstall", "--yes"});
    EXPECT_TRUE(uninstall.exit.success()) << uninstall.err;
    EXPECT_TRUE(uninstall.out.starts_with("✓ 已停止后台服务\n✓ 已删除 " + paths.unitFile() + "\n✓ 已删除 " +
                                          paths.executableFile() + "\n✓ 已卸载。"))
        << uninstall.out;
    EXPECT_EQ(uninstall.out.find("自动启动"), std::string::npos) << uninstall.out;
}

// `up` from a build folder puts itself where the service runs its program, as a release install
// does, and the daemon runs that copy; a rebuild installed over it (the same version, another
// file) is found by the program's file, and the next `up` moves the daemon onto it.
TEST_F(LifecycleFixture, UpFromABuildFolderInstallsItselfAndARebuildInstalledIsRestartedOnto) {
    const fs::path build = root / "build";
    writeFile(build / "CMakeCache.txt", "# a build folder\n");
    fs::create_hard_link(WENDRO_EXECUTABLE, build / "wendro");
    const fs::path installed = program;
    fs::remove(installed);
    program = build / "wendro";

    auto up = run({"up", "--no-pair"});
    EXPECT_TRUE(up.exit.success()) << up.out << up.err;
    EXPECT_TRUE(up.out.starts_with("✓ 已把 " + program.string() + " 装到 " + installed.string() +
                                   "：后台服务运行这一份\n✓ 已在后台启动"))
        << up.out;
    const auto first = daemonPid();
    ASSERT_TRUE(first);
    EXPECT_TRUE(fs::equivalent("/proc/" + std::to_string(*first) + "/exe", installed));
    EXPECT_TRUE(fs::exists(build / "wendro"));

    // Again from the build folder: the copy holds the same bytes, so nothing changes.
    up = run({"up", "--no-pair"});
    EXPECT_TRUE(up.out.starts_with("✓ 后台已在运行\n")) << up.out;
    EXPECT_EQ(daemonPid(), first);

    // A rebuild installed as scripts/run does: a new file renamed over the old one.
    fs::create_hard_link(WENDRO_EXECUTABLE, root / "next");
    fs::rename(root / "next", installed);
    EXPECT_TRUE(fs::read_symlink("/proc/" + std::to_string(*first) + "/exe").string().ends_with(" (deleted)"));
    program = installed;
    up = run({"up", "--no-pair"});
    EXPECT_TRUE(up.exit.success()) << up.out << up.err;
    EXPECT_TRUE(up.out.starts_with("✓ 后台已在运行\n! 后台还在跑换掉之前的程序（" + installed.string() +
                                   " 已是新装的一份），正在重启后台…\n✓ 后台已换成新装的 " + installed.string() + "\n"))
        << up.out;
    const auto second = daemonPid();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(fs::equivalent("/proc/" + std::to_string(*second) + "/exe", installed));
    up = run({"up", "--no-pair"});
    EXPECT_EQ(up.out.find("正在重启"), std::string::npos) << up.out;
    EXPECT_EQ(daemonPid(), second);
}

// `uninstall --purge` takes the daemon's ACP socket folder from ~/.wendro and leaves the user's own
// ACP manifests, saying so; a program in a build folder is the build's output and stays.
TEST_F(LifecycleFixture, PurgeKeepsTheUsersManifestsAndTheBuildsProgram) {
    const fs::path wendroHome = root / "home/.wendro";
    const fs::path build = root / "build";
    writeFile(build / "CMakeCache.txt", "# a build folder\n");
    fs::create_hard_link(WENDRO_EXECUTABLE, build / "wendro");
    struct Case {
        std::string name;
        bool manifest;
        bool paired;  // a credentials file left by a pairing
    };
    for (const Case& c : {Case{"with a manifest, paired", true, true}, Case{"without, never paired", false, false}}) {
        SCOPED_TRACE(c.name);
        if (!fs::exists(paths.executableFile())) fs::create_hard_link(WENDRO_EXECUTABLE, paths.executableFile());
        if (c.manifest) writeFile(wendroHome / "agents/mine.json", R"({"id":"mine","command":"mine-acp"})");
        program = root / "home/.local/bin/wendro";
        ASSERT_TRUE(run({"up", "--no-pair"}).exit.success());
        ASSERT_TRUE(fs::exists(wendroHome / "run/acp.sock")) << "the daemon's ACP socket";

        if (c.paired) writeFile(paths.credentialsFile(), "{}");
        program = build / "wendro";
        const auto uninstall = run({"uninstall", "--purge", "--yes"});
        EXPECT_TRUE(uninstall.exit.success()) << uninstall.err;
        std::string expected = "✓ 已删除 " + (wendroHome / "run").string() + "\n" +
                               std::string(c.paired
                                               ? "✓ 已卸载并删除凭据与数据。手机上这台电脑会显示离线，可以在手机上把它删掉。\n"
                                               : "✓ 已卸载并删除数据。这台电脑没有配对过，手机上没有它。\n");
        if (c.manifest)
            expected += "! ACP agent 清单留在 " + (wendroHome / "agents").string() + "（是你自己放的）；不要了就自己删掉\n";
        EXPECT_TRUE(uninstall.out.starts_with("✓ 已停止后台\n✓ 已删除 " + paths.executableFile() + "\n")) << uninstall.out;
        EXPECT_TRUE(uninstall.out.ends_with(expected)) << uninstall.out;
        EXPECT_EQ(uninstall.out.find((build / "wendro").string()), std::string::npos) << uninstall.out;
        EXPECT_FALSE(fs::exists(paths.executableFile()));
        EXPECT_TRUE(fs::exists(build / "wendro"));
        EXPECT_FALSE(fs::exists(wendroHome / "run"));
        EXPECT_EQ(fs::exists(wendroHome / "agents/mine.json"), c.manifest);
        EXPECT_EQ(fs::exists(wendroHome), c.manifest);
        std::error_code ignored;
        fs::remove_all(wendroHome, ignored);
    }
}

// With Claude Code set up for the user (here in CLAUDE_CONFIG_DIR), `up` registers the hooks
// beside the user's own and `uninstall` takes only them out again.
TEST_F(LifecycleFixture, UpInstallsTheClaudeHooksAndUninstallRemovesThem) {
    const fs::path claudeHome = root / "claude-config";
    environment["CLAUDE_CONFIG_DIR"] = claudeHome.string();
    const std::string settings = (claudeHome / "settings.json").string();
    writeFile(settings, R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"notify"}]}]}})",
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Claude Code's program where its installer puts it: without the hooks it would be degraded.
    writeFile(root / "home/.local/bin/claude", "#!/bin/sh\n", fs::perms::owner_all);
    auto up = run({"up", "--no-pair"});
    EXPECT_TRUE(up.exit.success()) << up.out << up.err;
    EXPECT_NE(up.out.find("✓ 已在 " + settings + " 装好 Wendro 的 Claude Code hooks（wendro uninstall 会移除）\n"),
              std::string::npos)
        << up.out;
    // The agents' lines below say what the daemon knows once it read the file: no contradiction.
    EXPECT_NE(up.out.find("  ● Claude Code (claude)"), std::string::npos) << up.out;
    EXPECT_EQ(up.out.find("还没安装 hooks"), std::string::npos) << up.out;
    // Taken out by hand: the command line names the command that puts them back.
    ClaudeHookInstaller::uninstall(claudeHome.string(), paths.dataDirectory);
    const auto agents = DaemonControl::make(paths, environment).waitForStatus(10, [](const HostStatus& status) {
        for (const auto& connector : status.connectors)
            if (connector.kind == "claude" && connector.summary.starts_with("还没安装 hooks")) return true;
        return false;
    });
    ASSERT_TRUE(agents);
    const auto status = run({"status"});
    EXPECT_NE(status.out.find("还没安装 hooks，看不到电脑上的 Claude 会话（运行 wendro up 装上）"), std::string::npos)
        << status.out;
    EXPECT_EQ(status.out.find("设置里可一键安装"), std::string::npos) << status.out;
    ClaudeHookInstaller::install(claudeHome.string(), paths.dataDirectory);
    EXPECT_TRUE(ClaudeHookInstaller::isInstalled(claudeHome.string(), paths.dataDirectory));
    EXPECT_EQ(fs::status(settings).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Already there: nothing is said the second time.
    up = run({"up", "--no-pair"});
    EXPECT_EQ(up.out.find("Claude Code hooks"), std::string::npos) << up.out;

    const auto uninstall = run({"uninstall", "--yes"});
    EXPECT_TRUE(uninstall.exit.success());
    EXPECT_NE(uninstall.out.find("✓ 已从 " + settings + " 移除 Wendro 的 hooks\n"), std::string::npos) << uninstall.out;
    EXPECT_FALSE(ClaudeHookInstaller::isInstalled(claudeHome.string(), paths.dataDirectory));
    const auto left = nlohmann::json::parse(readFile(settings));
    EXPECT_EQ(left["hooks"]["Stop"][0]["hooks"][0]["command"], "notify");
    EXPECT_EQ(left["hooks"].size(), 1u);
}

// Claude Code on PATH but never run (no home of its own yet): `up` cannot install the hooks, and
// says when it will instead of sending the user to `up` again. Once the home exists `up` installs
// them, and `uninstall` takes away the settings file they were all of.
TEST_F(LifecycleFixture, ClaudeWithoutItsHomeIsToldWhenTheHooksGoIn) {
    const fs::path claudeHome = root / "claude-config";
    environment["CLAUDE_CONFIG_DIR"] = claudeHome.string();
    writeFile(root / "home/.local/bin/claude", "#!/bin/sh\n", fs::perms::owner_all);
    auto up = run({"up", "--no-pair"});
    EXPECT_TRUE(up.exit.success()) << up.out << up.err;
    EXPECT_EQ(up.out.find("（运行 wendro up 装上）"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("还没安装 hooks，看不到电脑上的 Claude 会话（Claude Code 运行过一次后，再运行 wendro up 装上）"),
              std::string::npos)
        << up.out;

    fs::create_directories(claudeHome);
    up = run({"up", "--no-pair"});
    EXPECT_NE(up.out.find("装好 Wendro 的 Claude Code hooks"), std::string::npos) << up.out;
    const auto uninstall = run({"uninstall", "--yes"});
    EXPECT_TRUE(uninstall.exit.success()) << uninstall.err;
    EXPECT_FALSE(fs::exists(claudeHome / "settings.json")) << readFile(claudeHome / "settings.json");
}

// A plain `uninstall` says what it leaves: a host that never paired has no credentials to keep,
// and the data folder stays too.
TEST_F(LifecycleFixture, UninstallSaysWhatItLeaves) {
    ASSERT_TRUE(run({"up", "--no-pair"}).exit.success());
    const auto uninstall = run({"uninstall", "--yes"});
    EXPECT_TRUE(uninstall.exit.success()) << uninstall.err;
    EXPECT_EQ(uninstall.out.find("凭据留在"), std::string::npos) << uninstall.out;
    EXPECT_EQ(uninstall.out.find("不用再配对"), std::string::npos) << uninstall.out;
    EXPECT_NE(uninstall.out.find(paths.dataDirectory), std::string::npos) << uninstall.out;
    EXPECT_TRUE(fs::exists(paths.dataDirectory));
}

// The try-out road: the user's own ~/.local/bin/wendro run with HOME set to another folder. Its
// `uninstall` takes out that HOME's copy only, and says so; the user's program and the daemon it
// runs stay as they were.
TEST_F(LifecycleFixture, UninstallFromAnotherHomeLeavesTheUsersProgramAndDaemon) {
    const fs::path mine = root / "user/.local/bin/wendro";
    fs::create_directories(mine.parent_path());
    fs::create_hard_link(WENDRO_EXECUTABLE, mine);
    auto users = environment;
    users["HOME"] = (root / "user").string();
    for (const char* folder : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) users[folder] = users[folder] + "-user";
    const HostPaths userPaths = HostPaths::resolve(users, users["HOME"], ::getuid());
    program = mine;
    std::swap(environment, users);
    ASSERT_TRUE(run({"up", "--no-pair"}).exit.success());
    std::swap(environment, users);
    const auto daemon = InstanceLock::probe(userPaths.lockFile()).pid;
    ASSERT_TRUE(daemon);

    ASSERT_TRUE(run({"up", "--no-pair"}).exit.success());
    const auto uninstall = run({"uninstall", "--yes"});
    // The user's daemon runs on, its program still in place.
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(*daemon) + "/exe").string();
    EXPECT_EQ(InstanceLock::probe(userPaths.lockFile()).pid, daemon);
    DaemonControl::make(userPaths, users).stopDaemon(10);
    EXPECT_EQ(exe, mine.string());
    EXPECT_TRUE(uninstall.exit.success()) << uninstall.err;
    EXPECT_NE(uninstall.out.find("✓ 已删除 " + paths.executableFile() + "\n"), std::string::npos) << uninstall.out;
    EXPECT_EQ(uninstall.out.find(mine.string()), std::string::npos) << uninstall.out;
    EXPECT_FALSE(fs::exists(paths.executableFile()));
    EXPECT_TRUE(fs::exists(mine));
    EXPECT_FALSE(InstanceLock::probe(paths.lockFile()).held);
    const auto help = run({"uninstall", "--help"});
    EXPECT_NE(help.out.find("$HOME/.local/bin/wendro"), std::string::npos) << help.out;
}

// One screen, one name per agent: the PATH difference names OpenCode as the agent list does, and
// the daemon's empty agent list does not say that nothing is installed.
TEST_F(LifecycleFixture, UpNamesTheAgentsOfAnotherPathAndDoesNotContradictItself) {
    ASSERT_TRUE(run({"up", "--no-pair"}).exit.success());
    const fs::path agents = root / "agents/bin";
    writeFile(agents / "opencode", "#!/bin/sh\n", fs::perms::owner_all);
    environment["PATH"] = agents.string() + ":/usr/bin:/bin";
    const auto up = run({"up", "--no-pair"});
    EXPECT_TRUE(up.exit.success()) << up.err;
    EXPECT_NE(up.out.find("    PATH：换成这次的，后台会找到 OpenCode（" + (agents / "opencode").string() + "）\n"),
              std::string::npos)
        << up.out;
    EXPECT_EQ(up.out.find("Agent（"), std::string::npos) << up.out;
    EXPECT_EQ(up.out.find("装好后它们会自动出现"), std::string::npos) << up.out;
}

// The self-updater replaces the installed program with a signed wendro-next and moves the running
// daemon onto it.
TEST_F(LifecycleFixture, UpdateMovesTheDaemonToTheNewVersion) {
    ASSERT_TRUE(run({"up", "--no-pair"}).exit.success());

    const fs::path site = root / "site";
    fs::create_directories(site / "downloads/linux");
    const fs::path stage = root / "stage";
    fs::create_directories(stage);
    fs::copy_file(WENDRO_NEXT_EXECUTABLE, stage / "wendro");
    ASSERT_EQ(ServiceInstaller::runProcess(
                  "tar", {"-czf", (site / "downloads/linux/next.tar.gz").string(), "-C", stage.string(), "wendro"})
                  .status,
              0);
    const std::string archive = readFile(site / "downloads/linux/next.tar.gz");
    std::array<std::uint8_t, 32> seed{};
    Crypto::randomBytes(seed);
    const nlohmann::json manifest = {{"linux",
                                      {{"available", true},
                                       {"version", WENDRO_NEXT_VERSION},
                                       {"artifacts",
                                        {{std::string(Updater::architectureKey()),
                                          {{"file", "next.tar.gz"},
                                           {"size", archive.size()},
                                           {"sha256", sha256Hex(archive)},
                                           {"signature", Base64::encode(Crypto::ed25519Sign(seed, asBytes(archive)))}}}}}}}};
    writeFile(site / "release.json", manifest.dump());

    SpawnOptions serve;
    serve.executable = "/usr/bin/python3";
    serve.arguments = {"-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site.string(), "0"};
    serve.stdinMode = ChildStdio::null();
    serve.stdoutMode = ChildStdio::pipe();
    serve.stderrMode = ChildStdio::null();
    ChildProcess server = PlatformProcess::spawn(serve);
    std::string line;
    for (char c; ::read(server.stdoutPipe.get(), &c, 1) == 1 && c != '\n';) line += c;
    const auto at = line.find("port ") + 5;
    const std::string base = "http://127.0.0.1:" + line.substr(at, line.find(' ', at) - at);

    // The restarted daemon inherits this process's environment.
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& [name, value] : environment) {
        const char* old = std::getenv(name.c_str());
        saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    CapturedIO captured;
    auto env = environment;
    env["WENDRO_DOWNLOAD_BASE"] = base;
    env["WENDRO_ALLOW_INSECURE_DOWNLOAD"] = "1";
    Updater updater{paths, env};
    updater.publicKey = Base64::encode(Crypto::ed25519PublicKey(seed));
    updater.executablePath = [&] { return program.string(); };
    updater.io = captured.io();
    const auto status = updater.run();
    for (const auto& [name, value] : saved) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    EXPECT_EQ(status, 0) << captured.err;
    EXPECT_TRUE(captured.out.ends_with("✓ 已更新到 " WENDRO_NEXT_VERSION "\n✓ 后台已重启，现在是 " WENDRO_NEXT_VERSION "\n"))
        << captured.out << captured.err;
    const auto after = run({"status", "--json"});
    EXPECT_EQ(nlohmann::json::parse(after.out)["version"], WENDRO_NEXT_VERSION);
    EXPECT_EQ(nlohmann::json::parse(after.out)["daemonVersion"], WENDRO_NEXT_VERSION);
    EXPECT_TRUE(fs::exists(WENDRO_EXECUTABLE)) << "the build's own program is untouched";
}

}  // namespace
}  // namespace wendro
