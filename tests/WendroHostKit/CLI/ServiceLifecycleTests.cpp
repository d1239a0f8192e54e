// The built program's `up`, `status`, `down`, `uninstall` and `update` with a real daemon started
// in the background (no systemd), each in a temporary home under the build folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "WendroConnectors/Claude/ClaudeHookInstaller.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"
#include "WendroHostKit/CLI/DaemonControl.hpp"
#include "WendroHostKit/CLI/ServiceInstaller.hpp"
#include "WendroHostKit/CLI/Updater.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"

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

    void TearDown() override {
        DaemonControl::make(paths, environment).stopDaemon(10);
    }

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
    EXPECT_TRUE(up.out.starts_with("✓ 已在后台启动（这台机器没有 systemd 用户会话，用 nohup 起在后台；重启后要再运行 wendro up）\n"))
        << up.out;
    EXPECT_TRUE(up.out.ends_with("! 还没有配对手机。准备好后运行 wendro pair\n")) << up.out;
    EXPECT_TRUE(fs::exists(paths.logFile()));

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
    EXPECT_EQ(uninstall.out, "✓ 后台本来就没有在运行\n✓ 已卸载并删除凭据与数据。手机上这台电脑会显示离线，可以在手机上把它删掉。\n");
    EXPECT_FALSE(fs::exists(program));
    EXPECT_FALSE(fs::exists(paths.configDirectory));
    EXPECT_FALSE(fs::exists(paths.dataDirectory));
    EXPECT_TRUE(fs::exists(WENDRO_EXECUTABLE));
}

// A daemon already running keeps the environment it was started with: `up` from a shell with
// another relay or PATH says what differs and that `down` then `up` applies it, which it does.
TEST_F(LifecycleFixture, UpSaysWhatAChangedShellWouldChangeAndDownUpAppliesIt) {
    ASSERT_TRUE(run({"up", "--no-pair"}).exit.success());
    environment["WENDRO_RELAY_URL"] = "http://127.0.0.1:10";
    environment["PATH"] = "/opt/agents/bin:/usr/bin:/bin";
    auto up = run({"up", "--no-pair"});
    EXPECT_TRUE(up.exit.success()) << up.err;
    EXPECT_TRUE(up.out.starts_with("✓ 后台已在运行\n"
                                   "! 后台还在用它启动时的环境，和这次的不同：\n"
                                   "    WENDRO_RELAY_URL：后台是 http://127.0.0.1:9，这次是 http://127.0.0.1:10\n"
                                   "    PATH：后台是 /usr/bin:/bin，这次是 /opt/agents/bin:/usr/bin:/bin\n"
                                   "要换上这次的，运行：wendro down && wendro up\n"))
        << up.out;

    ASSERT_TRUE(run({"down"}).exit.success());
    up = run({"up", "--no-pair"});
    EXPECT_TRUE(up.exit.success()) << up.err;
    EXPECT_EQ(up.out.find("后台还在用它启动时的环境"), std::string::npos) << up.out;
    const auto status = nlohmann::json::parse(run({"status", "--json"}).out);
    EXPECT_EQ(status["path"], "/opt/agents/bin:/usr/bin:/bin");
    EXPECT_EQ(status["relayOverride"], "http://127.0.0.1:10");
    EXPECT_EQ(status["relayURL"], "http://127.0.0.1:10");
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
    };
    for (const Case& c : {Case{"with a manifest", true}, Case{"without", false}}) {
        SCOPED_TRACE(c.name);
        if (!fs::exists(paths.executableFile())) fs::create_hard_link(WENDRO_EXECUTABLE, paths.executableFile());
        if (c.manifest) writeFile(wendroHome / "agents/mine.json", R"({"id":"mine","command":"mine-acp"})");
        program = root / "home/.local/bin/wendro";
        ASSERT_TRUE(run({"up", "--no-pair"}).exit.success());
        ASSERT_TRUE(fs::exists(wendroHome / "run/acp.sock")) << "the daemon's ACP socket";

        program = build / "wendro";
        const auto uninstall = run({"uninstall", "--purge", "--yes"});
        EXPECT_TRUE(uninstall.exit.success()) << uninstall.err;
        std::string expected = "✓ 已停止后台\n✓ 已卸载并删除凭据与数据。手机上这台电脑会显示离线，可以在手机上把它删掉。\n";
        if (c.manifest)
            expected += "! ACP agent 清单留在 " + (wendroHome / "agents").string() + "（是你自己放的）；不要了就自己删掉\n";
        EXPECT_EQ(uninstall.out, expected);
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

    auto up = run({"up", "--no-pair"});
    EXPECT_TRUE(up.exit.success()) << up.out << up.err;
    EXPECT_NE(up.out.find("✓ 已在 " + settings + " 装好 Wendro 的 Claude Code hooks（wendro uninstall 会移除）\n"),
              std::string::npos) << up.out;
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

// The self-updater replaces the installed program with a signed wendro-next and moves the running
// daemon onto it.
TEST_F(LifecycleFixture, UpdateMovesTheDaemonToTheNewVersion) {
    ASSERT_TRUE(run({"up", "--no-pair"}).exit.success());

    const fs::path site = root / "site";
    fs::create_directories(site / "downloads/linux");
    const fs::path stage = root / "stage";
    fs::create_directories(stage);
    fs::copy_file(WENDRO_NEXT_EXECUTABLE, stage / "wendro");
    ASSERT_EQ(ServiceInstaller::runProcess("tar", {"-czf", (site / "downloads/linux/next.tar.gz").string(), "-C",
                                                   stage.string(), "wendro"})
                  .status,
              0);
    const std::string archive = readFile(site / "downloads/linux/next.tar.gz");
    std::array<std::uint8_t, 32> seed{};
    Crypto::randomBytes(seed);
    const nlohmann::json manifest = {
        {"linux",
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
