#include "WendroHostKit/CLI/HostCLI.hpp"

#include "WendroHostKit/CLI/CommandOptions.hpp"
#include "WendroHostKit/CLI/ServiceInstaller.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using namespace hostkittest;

const std::vector<std::string> usageLines = {
    "wendro — 在手机上查看、审批这台电脑上的 agent 任务（Claude Code、Codex、OpenCode、Pi 等）",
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
    EXPECT_EQ(run.out, "ACP 协议版本：1\nloadSession：否\n图片：否\nsession/list：否\n登录方式：0 种\n");
    // The screen is the check's: the daemon's log lines of the agent's process stay off it.
    EXPECT_EQ(run.err, "");
}

TEST(HostCLITest, UnknownCommandsExitTwo) {
    for (const auto& word : {"Up", "Daemon", "frobnicate"}) {
        const auto run = runWendro({word, "--json"});
        EXPECT_EQ(run.exit, (ProcessExit{true, 2})) << word;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "wendro：未知命令 " + std::string(word) + "\n运行 wendro --help 查看用法。\n");
    }
}

// Every command refuses bad input alike, before any daemon is asked: status 2, nothing on
// standard output, and two lines on standard error: "wendro：" with what is wrong, then the
// command's usage.
TEST(HostCLITest, BadInputExitsTwoWithWhatIsWrongAndTheUsage) {
    TemporaryHome home;
    const std::map<std::string, std::string> environment{{"HOME", home.root.string()},
                                                         {"PATH", "/usr/bin:/bin"},
                                                         {"WENDRO_NO_SYSTEMD", "1"},
                                                         {"XDG_RUNTIME_DIR", (home.root / "run").string()}};
    const std::string agentChoices = "（可选：codex、claude、hermes、pi、openclaw、dsh，ACP agent 写 acp:<id>）";
    struct Case {
        std::vector<std::string> arguments;
        std::string wrong;
        std::string usage{};  // the command's own usage line unless given
    };
    const std::vector<Case> cases = {
        {{"up", "--bogus"}, "wendro up 没有 --bogus 这个选项"},
        {{"pair", "--bogus"}, "wendro pair 没有 --bogus 这个选项"},
        {{"status", "--bogus"}, "wendro status 没有 --bogus 这个选项"},
        {{"status", "extra"}, "wendro status 不接受参数 extra"},
        {{"agents", "bogus"}, "wendro agents 没有 bogus 这个子命令"},
        {{"agents", "enable"}, "wendro agents enable 后面要写一个 Agent"},
        {{"agents", "enable", "claude", "codex"}, "多余的参数：codex"},
        {{"agents", "enable", "nosuch"}, "没有这个 agent：nosuch" + agentChoices},
        {{"agents", "disable", "nosuch"}, "没有这个 agent：nosuch" + agentChoices},
        {{"agent"}, "wendro agent 后面要写 list 或 check <id>"},
        {{"agent", "bogus"}, "wendro agent 没有 bogus 这个子命令"},
        {{"agent", "list", "extra"}, "wendro agent list 不接受参数 extra"},
        {{"agent", "check"}, "wendro agent check 后面要写 agent 的 id"},
        {{"agent", "check", "x", "--prompt"}, "--prompt 后面要跟一句话"},
        {{"agent", "check", "nosuch"}, "没有发现 id 为 nosuch 的 agent（先跑 wendro agent list 看看）"},
        {{"agent", "check", "claude"},
         "claude 是内置 agent，不走 ACP，agent check 查不了它：用 wendro status 或 wendro agents 看它的状态"},
        {{"phones", "bogus"}, "wendro phones 没有 bogus 这个子命令"},
        {{"phones", "remove"},
         "wendro phones remove 后面要写一台手机的 id",
         "wendro phones remove <id>（id 见 wendro phones）"},
        {{"phones", "remove", "a", "b"}, "多余的参数：b", "wendro phones remove <id>（id 见 wendro phones）"},
        {{"terminals", "bogus"}, "wendro terminals 没有 bogus 这个子命令"},
        {{"terminals", "end", "now"}, "多余的参数：now"},
        {{"unpair", "extra"}, "wendro unpair 不接受参数 extra"},
        {{"relay", "bogus"}, "这不是一个有效的 http(s) 地址"},
        {{"relay", "-x"}, "wendro relay 没有 -x 这个选项"},
        {{"relay", "--unpair"}, "--unpair 要和要换到的 Relay 一起写"},
        {{"relay", "prod", "test"}, "多余的参数：test"},
        {{"relay", "http://user@127.0.0.1:8787"}, "Relay 地址里不能带用户名或密码（@ 前面的部分）：去掉它们再试"},
        {{"relay", "http://127.0.0.1:8787/#frag"}, "Relay 地址里不能带 # 和它后面的部分：去掉它们再试"},
        {{"logs", "--bogus"}, "wendro logs 没有 --bogus 这个选项"},
        {{"down", "extra"}, "wendro down 不接受参数 extra"},
        {{"update", "extra"}, "wendro update 不接受参数 extra"},
        {{"uninstall", "extra"}, "wendro uninstall 不接受参数 extra"},
        {{"version", "extra"}, "wendro version 不接受参数 extra"},
        {{"daemon", "junk"}, "wendro daemon 不接受参数 junk"},
        {{"help", "nosuch"}, "没有 nosuch 这个命令"},
        {{"help", "up", "extra"}, "wendro help 只看一个命令，多余的参数：extra"},
        {{"share"}, "缺少要分享的文件：wendro share <文件>", "wendro share <文件> [--title 标题] [--json]"},
        {{"share", "a", "-t"}, "share 不认识选项 -t", "wendro share <文件> [--title 标题] [--json]"},
        {{"link"}, "缺少链接：wendro link <URL>", "wendro link <URL> [--title 标题] [--json]"},
        {{"stop"}, "缺少预览 ID：wendro stop <ID>（ID 见 wendro list）", "wendro stop <ID>"},
        {{"list", "extra"}, "多余的参数：extra", "wendro list [--json]"},
        {{"mcp", "--json"}, "mcp 不认识选项 --json", "wendro mcp"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& word : c.arguments) shown += " " + word;
        SCOPED_TRACE("wendro" + shown);
        const CommandSpec* spec = findCommandSpec(c.arguments.front());
        const std::string usage = !c.usage.empty() ? c.usage : spec ? std::string(spec->usage) : "";
        const auto run = runWendro(c.arguments, environment);
        EXPECT_EQ(run.exit, (ProcessExit{true, 2})) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "wendro：" + c.wrong + "\n用法：" + usage + "\n");
    }
    // Help for a command is that command's own, and says what the command does to the machine.
    const auto up = runWendro({"help", "up"}, environment);
    EXPECT_EQ(up.exit, (ProcessExit{true, 0}));
    EXPECT_EQ(up.out, findCommandSpec("up")->helpText());
    EXPECT_NE(up.out.find("复制到 ~/.local/bin/wendro"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("给 Claude Code 装上 Wendro 的 hooks"), std::string::npos) << up.out;
    EXPECT_TRUE(runWendro({"version", "--help"}, environment).out.starts_with("用法：wendro version | --version\n"));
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
