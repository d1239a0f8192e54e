#include "WendroHostKit/CLI/ServiceInstaller.hpp"

#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {
namespace {

using namespace hostkittest;

std::string unitWith(const std::string& execStart, const std::vector<std::string>& environmentLines) {
    std::string text =
        "[Unit]\n"
        "Description=Wendro — phone access to Codex / Claude Code on this machine\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart=" +
        execStart +
        " daemon\n"
        "Restart=on-failure\n"
        "RestartSec=3\n"
        "RestartPreventExitStatus=2\n"
        "TimeoutStopSec=15\n"
        "Environment=WENDRO_SERVICE=systemd\n";
    for (const auto& line : environmentLines) text += "Environment=" + line + "\n";
    return text + "\n[Install]\nWantedBy=default.target\n";
}

TEST(ServiceInstallerTest, UnitTextLines) {
    EXPECT_EQ(ServiceInstaller::unitText("/home/u/.local/bin/wendro", {{"OTHER", "x"}, {"PATH", ""}, {"WENDRO_RELAY_URL", ""}}),
              unitWith("/home/u/.local/bin/wendro", {}));
    ServiceInstaller::Environment everything{{"OTHER", "x"}};
    std::vector<std::string> lines;
    for (std::string_view name : ServiceInstaller::serviceEnvironmentNames()) {
        everything[std::string(name)] = "v";
        lines.push_back(std::string(name) + "=v");
    }
    EXPECT_EQ(ServiceInstaller::unitText("/w", everything), unitWith("/w", lines));
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "no_proxy", "WENDRO_LOG_PRIVATE",
                             "WENDRO_LOG_DEBUG"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(name) + "=v"), 1) << name;
    }
}

// The unit as systemd itself reads it: `systemd-analyze verify` parses every line, expands the
// specifiers and checks that the program path names an executable file.
TEST(ServiceInstallerTest, SystemdAcceptsTheUnitForAnyProgramPath) {
    const auto which = ServiceInstaller::runProcess("sh", {"-c", "command -v systemd-analyze"});
    ASSERT_EQ(which.status, 0) << "systemd-analyze is missing: scripts/setup --test installs Debian's systemd package";
    TemporaryHome home;
    const fs::path runtime = home.root / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    auto verify = [&](const std::string& unit) {
        const fs::path folder = home.root / ("unit-" + std::to_string(std::hash<std::string>{}(unit)));
        writeFile(folder / "wendro.service", unit);
        return ServiceInstaller::runProcess("env", {"XDG_RUNTIME_DIR=" + runtime.string(), "systemd-analyze", "verify",
                                                    "--user", (folder / "wendro.service").string()});
    };
    // The check is real: a program that is not there is refused.
    const auto missing = verify(ServiceInstaller::unitText((home.root / "nowhere/wendro").string(), {}));
    EXPECT_NE(missing.output, "");

    const ServiceInstaller::Environment environment{
        {"PATH", "/my bin:/usr/bin:/bin"},
        {"WENDRO_RELAY_URL", "https://relay.example/a?b=50%&c=$HOME"},
        {"SSL_CERT_FILE", home.root.string() + "/my \"certs\"/ca's 100%.pem"},
        {"https_proxy", "http://user:p%40ss@proxy.example:3128"},
        {"NO_PROXY", "localhost,127.0.0.1,.example"},
        {"WENDRO_LOG_PRIVATE", "1"},
    };
    const std::string folders[] = {
        "plain",        "with space",  "100%",      "%h and %%",  "$HOME",  "${HOME}x", "dollar$$",           "double\"quote",
        "single'quote", "back\\slash", "back\\x41", "semi;colon", "程序 ü", "bad\xff",  "a b\"c'd\\e%f$g 程",
    };
    for (const auto& folder : folders) {
        const fs::path program = home.root / "programs" / folder / "wendro";
        writeFile(program, "#!/bin/sh\n", fs::perms::owner_all);
        const std::string unit = ServiceInstaller::unitText(program.string(), environment);
        const auto result = verify(unit);
        EXPECT_EQ(result.status, 0) << folder << "\n" << unit;
        EXPECT_EQ(result.output, "") << folder << "\n" << unit;

        // What systemd makes of the quoted words: its complaint about a program that is not
        // there names the path as it decoded it. In the program's place "$$" stays two signs;
        // in an argument it is one.
        const std::string probe = program.string() + "-probe";
        const auto asPath = verify("[Service]\nExecStart=" + ServiceInstaller::quoteExecPath(probe) + "\n");
        auto names = [](const std::string& output, const std::string& path) {
            const std::string shown = utf8Replacing(path);
            return output.find(" " + shown + " is not executable") != std::string::npos ||
                   output.find("special characters: " + shown + "\n") != std::string::npos;
        };
        EXPECT_TRUE(names(asPath.output, probe)) << folder << "\n" << asPath.output;
        std::string doubled;
        for (char c : probe) doubled += c == '$' ? std::string("$$") : std::string(1, c);
        const auto asArgument = verify("[Service]\nExecStart=" + ServiceInstaller::quoteExecArgument(probe) + "\n");
        EXPECT_TRUE(names(asArgument.output, doubled)) << folder << "\n" << asArgument.output;
    }
}

TEST(ServiceInstallerTest, ControlCharactersNeverReachTheUnit) {
    EXPECT_THROW(ServiceInstaller::unitText("/w\nExecStartPre=/bin/evil", {}), ServiceError);
    EXPECT_THROW(ServiceInstaller::unitText("/w", {{"PATH", "/usr/bin\nExecStartPre=/bin/evil"}}), ServiceError);
    EXPECT_THROW(ServiceInstaller::unitText("/w", {{"WENDRO_RELAY_URL", "https://r\x7f"}}), ServiceError);
    EXPECT_THROW(ServiceInstaller::unitText("/w", {{"WENDRO_DOWNLOAD_BASE", "https://d\t"}}), ServiceError);
}

TEST(ServiceInstallerTest, CheckTexts) {
    EXPECT_NO_THROW(ServiceInstaller::check({0, "noise"}, "x"));
    try {
        ServiceInstaller::check({1, "  Failed to enable unit: no such file\n\n"}, "systemctl --user enable wendro.service");
        FAIL();
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.message(),
                  "systemctl --user enable wendro.service 失败（退出码 1）：Failed to enable unit: no such file");
    }
    try {
        ServiceInstaller::check({3, " \n"}, "systemctl --user start wendro.service");
        FAIL();
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.message(), "systemctl --user start wendro.service 失败（退出码 3）");
    }
}

TEST(ServiceInstallerTest, RunProcessReadsBothStreamsThroughOnePipe) {
    auto result = ServiceInstaller::runProcess("sh", {"-c", "echo out; echo err >&2; printf '\\377'; exit 7"});
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.output, "out\nerr\n\xEF\xBF\xBD");
    // Much more output than a pipe holds does not block the child.
    result = ServiceInstaller::runProcess("sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' x"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output.size(), 1000000u);
    // A program /usr/bin/env cannot find.
    EXPECT_EQ(ServiceInstaller::runProcess("wendro-no-such-program", {}).status, 127);
}

struct InstallerFixture : ::testing::Test {
    TemporaryHome home;
    FakePrograms fakes{home.root};
    ServiceInstaller installer{home.paths(), {{"PATH", "/usr/bin:/bin"}, {"USER", "alice"}}};

    void SetUp() override {
        fakes.add("systemctl", "exit 0");
        fakes.add("loginctl", "echo no");
    }
};

TEST_F(InstallerFixture, InstallWritesUnitAndStartsThenRestartsOnlyWhenTheTextChanged) {
    installer.installSystemd("/opt/wendro/wendro");
    EXPECT_EQ(readFile(installer.paths.unitFile()), unitWith("/opt/wendro/wendro", {"PATH=/usr/bin:/bin"}));
    EXPECT_EQ(fakes.calls(),
              (std::vector<std::string>{"systemctl --user daemon-reload", "systemctl --user enable wendro.service",
                                        "systemctl --user start wendro.service"}));
    struct stat before {};
    ASSERT_EQ(::stat(installer.paths.unitFile().c_str(), &before), 0);

    fakes.clearCalls();
    installer.installSystemd("/opt/wendro/wendro");
    struct stat after {};
    ASSERT_EQ(::stat(installer.paths.unitFile().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged unit is not rewritten";
    EXPECT_EQ(fakes.calls().back(), "systemctl --user start wendro.service");

    fakes.clearCalls();
    installer.environment["PATH"] = "/usr/local/bin:/usr/bin";
    installer.installSystemd("/opt/wendro/wendro");
    EXPECT_EQ(readFile(installer.paths.unitFile()), unitWith("/opt/wendro/wendro", {"PATH=/usr/local/bin:/usr/bin"}));
    EXPECT_EQ(fakes.calls().back(), "systemctl --user restart wendro.service");
}

TEST_F(InstallerFixture, AFailingStepStopsTheInstallWithItsText) {
    fakes.add("systemctl", "[ \"$2\" = enable ] && { echo 'Unit file is masked.' >&2; exit 1; }; exit 0");
    try {
        installer.installSystemd("/w");
        FAIL();
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.message(), "systemctl --user enable wendro.service 失败（退出码 1）：Unit file is masked.");
    }
    EXPECT_EQ(fakes.calls().size(), 2u) << "nothing is started after a failed enable";
}

TEST_F(InstallerFixture, ModeLingerAndServiceCommands) {
    EXPECT_EQ(installer.mode(), ServiceInstaller::Mode::systemd);
    EXPECT_EQ(installer.lingerEnabled(), false);
    fakes.add("loginctl", "echo ' yes'");
    EXPECT_EQ(installer.lingerEnabled(), true);
    fakes.add("loginctl", "exit 1");
    EXPECT_EQ(installer.lingerEnabled(), std::nullopt);

    fakes.clearCalls();
    installer.environment["WENDRO_NO_SYSTEMD"] = "";
    EXPECT_EQ(installer.mode(), ServiceInstaller::Mode::nohup);
    EXPECT_TRUE(fakes.calls().empty()) << "the variable alone decides, systemctl is not asked";

    installer.environment.erase("WENDRO_NO_SYSTEMD");
    fakes.add("systemctl", "exit 1");
    EXPECT_EQ(installer.mode(), ServiceInstaller::Mode::nohup);
    EXPECT_FALSE(installer.isServiceActive());

    // USER wins over LOGNAME even when empty; with no name in the environment (cron, a service,
    // some su forms) the system says whose process this is.
    const std::string me = ::getpwuid(::getuid())->pw_name;
    fakes.add("loginctl", "echo no");
    fakes.clearCalls();
    installer.environment = {{"LOGNAME", "bob"}};
    EXPECT_EQ(installer.userName(), "bob");
    installer.lingerEnabled();
    for (const ServiceInstaller::Environment& nameless :
         {ServiceInstaller::Environment{}, ServiceInstaller::Environment{{"USER", ""}, {"LOGNAME", "bob"}}}) {
        installer.environment = nameless;
        EXPECT_EQ(installer.userName(), me);
        EXPECT_EQ(installer.lingerEnabled(), false);
    }
    EXPECT_EQ(fakes.calls(), (std::vector<std::string>{"loginctl show-user bob --property=Linger --value",
                                                       "loginctl show-user " + me + " --property=Linger --value",
                                                       "loginctl show-user " + me + " --property=Linger --value"}));

    fakes.clearCalls();
    writeFile(installer.paths.unitFile(), "x");
    installer.stopService();
    installer.uninstall();
    EXPECT_FALSE(installer.isInstalled());
    EXPECT_EQ(fakes.calls(),
              (std::vector<std::string>{"systemctl --user stop wendro.service", "systemctl --user disable --now wendro.service",
                                        "systemctl --user daemon-reload"}));
}

TEST_F(InstallerFixture, BackgroundStartMakesAMissingDataFolderPrivateAndLeavesAnExistingOneAsItIs) {
    const mode_t saved = ::umask(022);
    installer.startBackground("/bin/true");
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat(installer.paths.dataDirectory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the daemon's log goes there before the daemon closes it";

    ASSERT_EQ(::chmod(installer.paths.dataDirectory.c_str(), 0755), 0);
    installer.startBackground("/bin/true");
    ASSERT_EQ(::stat(installer.paths.dataDirectory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "an existing folder keeps its mode";
}

TEST(ServiceInstallerLogTest, RotatesOnlyAboveTheLimit) {
    TemporaryHome home;
    const auto log = home.root / "daemon.log";
    writeFile(log, std::string(100, 'a'));
    writeFile(home.root / "daemon.log.1", "old");
    ServiceInstaller::rotateLog(log.string(), 100);
    EXPECT_TRUE(fs::exists(log));
    EXPECT_EQ(readFile(home.root / "daemon.log.1"), "old");
    writeFile(log, std::string(101, 'a'));
    ServiceInstaller::rotateLog(log.string(), 100);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(readFile(home.root / "daemon.log.1").size(), 101u);
    ServiceInstaller::rotateLog((home.root / "missing.log").string(), 0);  // nothing to do, no error
}

TEST(ServiceInstallerSpawnTest, DetachedChildGetsItsOwnSessionAndAppendsToTheLog) {
    TemporaryHome home;
    const auto log = home.root / "out.log";
    writeFile(log, "before\n");
    // The child says it is done through a FIFO; reading it waits for that.
    const auto done = home.root / "done";
    ASSERT_EQ(::mkfifo(done.c_str(), 0600), 0);
    spawnDetached("/bin/sh", {"-c", "echo sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$; echo err >&2; echo > " + done.string()},
                  log.string());
    readFile(done);
    const std::string text = readFile(log);
    ASSERT_TRUE(text.starts_with("before\nsid=")) << text;
    const auto sid = text.substr(11, text.find(' ', 11) - 11);
    const auto pidAt = text.find("pid=") + 4;
    EXPECT_EQ(sid, text.substr(pidAt, text.find('\n', pidAt) - pidAt)) << "the child leads a session of its own";
    EXPECT_NE(text.find("err\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);

    const auto fresh = home.root / "fresh.log";
    spawnDetached("/bin/true", {}, fresh.string());
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_THROW(spawnDetached("/bin/true", {}, (home.root / "no/such/folder/x.log").string()), std::system_error);
}

}  // namespace
}  // namespace wendro
