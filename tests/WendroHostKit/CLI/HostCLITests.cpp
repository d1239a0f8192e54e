#include <gtest/gtest.h>

#include "WendroHostKit/HostKitTestSupport.hpp"
#include "WendroHostKit/CLI/CommandOptions.hpp"
#include "WendroHostKit/CLI/HostCLI.hpp"
#include "WendroHostKit/CLI/ServiceInstaller.hpp"

namespace wendro {
namespace {

using namespace hostkittest;

const std::vector<std::string> usageLines = {
    "wendro — 在手机上查看、审批这台电脑上的 Codex / Claude Code 任务",
    "",
    "用法：",
    "  wendro up [--no-pair]          装好后台服务并启动；还没配对就显示配对二维码",
    "  wendro pair [--json] [--no-wait]",
    "                                 配对手机（已配对时生成邀请码，再加一台手机）",
    "  wendro status [--json]         连接状态、已配对手机、检测到的 Agent",
    "  wendro agents [enable|disable <kind>]",
    "                                 查看或开关 Agent（kind 如 claude、codex；ACP agent 写 acp:<id>）",
    "  wendro agent list | check <id> 列出 ACP agent，或拉起一个跑一次握手",
    "  wendro phones [remove <id>]    列出或移除已配对的手机",
    "  wendro terminals [end]         查看或结束手机在这台电脑上开的终端（「操作电脑」）",
    "  wendro unpair [--yes]          解散整个配对组（所有手机都要重新扫码）",
    "  wendro relay [prod|test|<url>] [--unpair]",
    "                                 查看或切换 Relay（正式、测试或自己的地址）",
    "  wendro logs [-f]               查看后台日志",
    "  wendro down                    停止后台服务（凭据保留）",
    "  wendro update                  更新到最新版本",
    "  wendro uninstall [--purge] [--yes]",
    "                                 卸载后台服务与本程序；--purge 同时删除凭据与数据",
    "  wendro daemon                  在前台运行后台进程（systemd 调用它；调试用）",
    "  wendro --version",
    "每个命令后面加 --help 显示它自己的用法。",
    "",
    "手机任务里的 agent 用的工具（wendro share --help 查看用法）：",
    "  wendro share <文件> | link <URL> | list | stop <ID> | mcp",
    "",
    "这个版本还没有：",
    "  （wendro preview 在 Linux 上还不能用：这台电脑向手机报的能力里没有预览）",
};

std::string usage() {
    std::string text;
    for (const auto& line : usageLines) text += line + "\n";
    return text;
}

TEST(HostCLITest, UsageAndVersionFromTheBuiltProgram) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h", "extra"}, {"--help"}}) {
        const auto run = runWendro(arguments);
        EXPECT_TRUE(run.exit.success());
        EXPECT_EQ(run.out, usage());
        EXPECT_EQ(run.err, "");
    }
    for (const auto& word : {"version", "--version"}) {
        const auto run = runWendro({word});
        EXPECT_TRUE(run.exit.success());
        EXPECT_EQ(run.out, "wendro 1.0.5\n");
    }
    EXPECT_EQ(HostCLI::version(), "1.0.5");
}

TEST(HostCLITest, TheHelpListsEveryCommandAndWhichOnesThisBuildLacks) {
    const std::string text(HostCLI::usageText());
    const std::string lacking = "这个版本还没有：";
    const auto split = text.find(lacking);
    ASSERT_NE(split, std::string::npos);
    for (const CommandSpec& spec : commandSpecs()) {
        if (spec.word == "help" || spec.word == "version") continue;
        const std::string word(spec.word);
        auto found = std::string::npos;
        for (const std::string& form : {"wendro " + word + " ", "wendro " + word + "\n", "| " + word + " ", "| " + word + "\n",
                                        "wendro " + word + " /", "/ " + word + " "}) {
            found = std::min(found, text.find(form));
        }
        ASSERT_NE(found, std::string::npos) << word;
        EXPECT_EQ(found > split, !spec.available) << word;
    }
}

// The real program: manifests under HOME, the switch saved in the settings file, the example agent.
TEST(HostCLITest, TheAgentCommandsReadTheManifestsAndTheSavedSwitches) {
    TemporaryHome home;
    const std::string agent = std::string(WENDRO_SOURCE_DIR) +
                              "/tests/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
    ASSERT_TRUE(fs::exists(agent)) << "the ACP SDK example agent is missing: run scripts/setup --test";
    writeFile(home.root / ".wendro/agents/example.json",
              R"({"id":"example","name":"Example agent","command":"/usr/bin/node","args":[")" + agent + R"("]})");
    writeFile(home.root / ".config/wendro/settings.json", R"({"acpEnabled":{"example":false}})");
    const std::map<std::string, std::string> environment{
        {"HOME", home.root.string()}, {"PATH", "/usr/bin:/bin"}, {"TMPDIR", home.root.string()}};

    auto run = runWendro({"agent", "list"}, environment);
    EXPECT_EQ(run.exit, (ProcessExit{true, 0})) << run.err;
    EXPECT_EQ(run.out, "example\tExample agent\t清单\t已停用\t/usr/bin/node " + agent + "\n");

    run = runWendro({"agent", "check", "example"}, environment);
    EXPECT_EQ(run.exit, (ProcessExit{true, 0})) << run.err;
    EXPECT_EQ(run.out, "ACP 协议版本: 1\nloadSession: 否\n图片: 否\nsession/list: 否\n登录方式: 0 种\n");
    // The screen is the check's: the daemon's log lines of the agent's process stay off it.
    EXPECT_EQ(run.err, "");

    run = runWendro({"agent"}, environment);
    EXPECT_EQ(run.exit, (ProcessExit{true, 2}));
    EXPECT_TRUE(run.err.starts_with("wendro：用法：\n  wendro agent list")) << run.err;
}

TEST(HostCLITest, UnknownCommandsExitTwo) {
    for (const auto& word : {"Up", "Daemon", "frobnicate"}) {
        const auto run = runWendro({word, "--json"});
        EXPECT_EQ(run.exit, (ProcessExit{true, 2})) << word;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "wendro：未知命令 " + std::string(word) + "\n运行 wendro --help 查看用法。\n");
    }
}

// Every command that takes input refuses bad input alike: status 2, nothing on standard output
// and one "wendro：" line (a usage line may follow), before any daemon is asked.
TEST(HostCLITest, BadInputExitsTwoWithOneLine) {
    TemporaryHome home;
    const std::map<std::string, std::string> environment{{"HOME", home.root.string()},
                                                         {"PATH", "/usr/bin:/bin"},
                                                         {"WENDRO_NO_SYSTEMD", "1"},
                                                         {"XDG_RUNTIME_DIR", (home.root / "run").string()}};
    const std::vector<std::vector<std::string>> cases = {
        {"up", "--bogus"},
        {"pair", "--bogus"},
        {"status", "--bogus"},
        {"agents", "bogus"},
        {"agents", "enable"},
        {"agent", "bogus"},
        {"agent", "check", "x", "--prompt"},
        {"phones", "bogus"},
        {"phones", "remove"},
        {"terminals", "bogus"},
        {"unpair", "extra"},
        {"relay", "bogus"},
        {"relay", "-x"},
        {"relay", "http://user@127.0.0.1:8787"},
        {"relay", "http://127.0.0.1:8787/#frag"},
        {"logs", "--bogus"},
        {"down", "extra"},
        {"update", "extra"},
        {"uninstall", "extra"},
        {"help", "nosuch"},
        {"share"},
        {"link"},
        {"stop"},
        {"list", "extra"},
        {"nosuch"},
    };
    for (const auto& arguments : cases) {
        std::string shown;
        for (const auto& word : arguments) shown += " " + word;
        SCOPED_TRACE("wendro" + shown);
        const auto run = runWendro(arguments, environment);
        EXPECT_EQ(run.exit, (ProcessExit{true, 2})) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("wendro：")) << run.err;
        EXPECT_EQ(run.err.find("wendro：", 1), std::string::npos) << run.err;
        EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
    }
    EXPECT_EQ(runWendro({"relay", "bogus"}, environment).err, "wendro：这不是一个有效的 http(s) 地址\n");
    EXPECT_EQ(runWendro({"relay", "http://127.0.0.1:8787/#frag"}, environment).err,
              "wendro：Relay 地址里不能带 # 和它后面的部分：去掉它们再试\n");
    // Help for a command is that command's own.
    const auto up = runWendro({"help", "up"}, environment);
    EXPECT_EQ(up.exit, (ProcessExit{true, 0}));
    EXPECT_EQ(up.out, findCommandSpec("up")->helpText());
}

// With no daemon every command that asks it says so in the same words; only `status` has a code
// of its own for it.
TEST(HostCLITest, AStoppedDaemonReadsAlikeOnEveryCommand) {
    TemporaryHome home;
    const std::map<std::string, std::string> environment{{"HOME", home.root.string()},
                                                         {"PATH", "/usr/bin:/bin"},
                                                         {"WENDRO_NO_SYSTEMD", "1"},
                                                         {"XDG_RUNTIME_DIR", (home.root / "run").string()}};
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"status"}, 3},
        {{"agents"}, 1},
        {{"agents", "enable", "claude"}, 1},
        {{"phones"}, 1},
        {{"phones", "remove", "x"}, 1},
        {{"terminals"}, 1},
        {{"relay"}, 1},
        {{"pair", "--no-wait"}, 1},
        {{"unpair", "--yes"}, 1},
    };
    for (const auto& [arguments, code] : cases) {
        SCOPED_TRACE(arguments.front());
        const auto run = runWendro(arguments, environment);
        EXPECT_EQ(run.exit, (ProcessExit{true, code}));
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "wendro：wendro 后台没有在运行（先运行 wendro up）\n");
    }
}

// `wendro help | head -1`: the reader took what it wanted and went; that is no failure and gets
// no complaint, where a full disk is one (below).
TEST(HostCLITest, AClosedPipeIsNeitherSIGPIPENorAFailure) {
    TemporaryHome home;
    // Standard output is a pipe whose reader is gone before the program starts.
    auto runIntoClosedPipe = [&](const std::vector<std::string>& arguments) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::close(fds[0]);
        UniqueFd writeEnd(fds[1]);
        const fs::path err = home.root / "err";
        UniqueFd errFd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        SpawnOptions options;
        options.executable = WENDRO_EXECUTABLE;
        options.arguments = arguments;
        options.environment = std::map<std::string, std::string>{{"HOME", home.root.string()}};
        options.stdinMode = ChildStdio::null();
        options.stdoutMode = ChildStdio::from(writeEnd.get());
        options.stderrMode = ChildStdio::from(errFd.get());
        const ProcessExit exit = PlatformProcess::spawn(options).wait();
        return std::pair(exit, readFile(err));
    };
    EXPECT_EQ(runIntoClosedPipe({"status", "--json"}).first, (ProcessExit{true, 3}));
    EXPECT_EQ(runIntoClosedPipe({"help"}), std::pair(ProcessExit{true, 0}, std::string()));
    EXPECT_EQ(runIntoClosedPipe({"--version"}), std::pair(ProcessExit{true, 0}, std::string()));
}

TEST(HostCLITest, AFullDiskForStandardOutputIsAFailure) {
    TemporaryHome home;
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full) << "no /dev/full";
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"status"}, {"help"}, {"--version"}}) {
        SpawnOptions options;
        options.executable = WENDRO_EXECUTABLE;
        options.arguments = arguments;
        options.environment = std::map<std::string, std::string>{{"HOME", home.root.string()}};
        options.stdinMode = ChildStdio::null();
        options.stdoutMode = ChildStdio::from(full.get());
        const fs::path err = home.root / "err";
        UniqueFd errFd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        options.stderrMode = ChildStdio::from(errFd.get());
        const ProcessExit exit = PlatformProcess::spawn(options).wait();
        EXPECT_TRUE(exit.exited && exit.code != 0) << arguments.front() << " " << exit.code;
        if (arguments.front() != "status") {
            EXPECT_EQ(readFile(err), "wendro：标准输出没能写完\n") << arguments.front();
        }
    }
}

TEST(HostCLITest, DaemonArguments) {
    using Options = HostCLI::DaemonOptions;
    const HostCLI::Environment base{{"A", "1"}};
    const std::string usage = "\n用法：wendro daemon [--background] [--env NAME=VALUE]…";
    struct Case {
        std::vector<std::string> arguments;
        Options expected;
    };
    const Case cases[] = {
        {{}, {base, false}},
        {{"--background"}, {base, true}},
        {{"--env", "A=2", "--env", "A=3=4"}, {{{"A", "3=4"}}, false}},
        {{"--env", "B=", "--background"}, {{{"A", "1"}, {"B", ""}}, true}},
        {{"--env", "X"}, {base, false, false, "--env 要写成 NAME=VALUE：X" + usage}},
        {{"--env", "=x"}, {base, false, false, "--env 要写成 NAME=VALUE：=x" + usage}},
        {{"--env"}, {base, false, false, "--env 后面少了它的值" + usage}},
        {{"junk"}, {base, false, false, "wendro daemon 不接受参数 junk" + usage}},
        {{"--env", "X", "--help"}, {base, false, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(HostCLI::parseDaemonArguments(c.arguments, base), c.expected);
}

TEST(HostCLITest, ExecutablePathFollowsTheLink) {
    TemporaryHome home;
    const auto link = home.root / "wendro-link";
    fs::create_symlink(WENDRO_EXECUTABLE, link);
    // `wendro status --json` prints nothing of the path, so ask /proc the way the program does.
    const auto result = ServiceInstaller::runProcess(link.string(), {"--version"});
    EXPECT_EQ(result.output, "wendro 1.0.5\n");
    EXPECT_EQ(fs::path(HostCLI::executablePath()), fs::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace wendro
