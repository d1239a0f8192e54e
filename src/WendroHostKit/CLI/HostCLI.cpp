#include "WendroHostKit/CLI/HostCLI.hpp"

#include "WendroConnectorKit/AgentContract/AgentCommandLine.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroTools/CLICommand.hpp"
#include "WendroAgentCore/Host/AgentSettings.hpp"
#include "WendroAgentCore/Host/KeyValueStore.hpp"
#include "WendroAgentCore/Orchestration/BuiltInConnectors.hpp"
#include "WendroHostKit/CLI/CommandOptions.hpp"
#include "WendroHostKit/CLI/Commands.hpp"
#include "WendroHostKit/CLI/UpdateCheck.hpp"
#include "WendroHostKit/CLI/Updater.hpp"
#include "WendroHostKit/Daemon/Daemon.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"

#include "WendroVersion.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace wendro {

namespace {

constexpr std::string_view usage =
    "wendro — 在手机上查看、审批这台电脑上的 agent 任务（Claude Code、Codex、OpenCode、Pi 等）\n"
    "\n"
    "用法：\n"
    "  wendro up [--no-pair]          装好后台服务并启动；还没配对就显示配对二维码\n"
    "  wendro pair [--json] [--no-wait]\n"
    "                                 配对手机（已配对时生成邀请码，再加一台手机）\n"
    "  wendro status [--json]         连接状态、已配对手机、检测到的 Agent\n"
    "  wendro agents [enable|disable <kind>]\n"
    "                                 查看或开关 Agent（kind 如 claude、codex；ACP agent 写 acp:<id>）\n"
    "  wendro agent list | check <id> 列出 ACP agent，或拉起一个跑一次握手\n"
    "  wendro phones [remove <id>]    列出或移除已配对的手机\n"
    "  wendro terminals [end]         查看或结束手机在这台电脑上开的终端（「操作电脑」）\n"
    "  wendro unpair [--yes]          解散整个配对组（所有手机都要重新扫码）\n"
    "  wendro relay [prod|test|<url>] [--unpair]\n"
    "                                 查看或切换 Relay（正式、测试或自己的地址）\n"
    "  wendro logs [-f]               查看后台日志\n"
    "  wendro down                    停止后台服务（凭据保留）\n"
    "  wendro update                  更新到最新版本\n"
    "  wendro uninstall [--purge] [--yes]\n"
    "                                 卸载后台服务与本程序；--purge 同时删除凭据与数据\n"
    "  wendro daemon                  在前台运行后台进程（systemd 调用它；调试用）\n"
    "  wendro --version\n"
    "每个命令后面加 --help 显示它自己的用法。\n"
    "\n"
    "手机任务里的 agent 用的工具（wendro share --help 查看用法）：\n"
    "  wendro share <文件> | link <URL> | list | stop <ID> | mcp\n"
    "\n"
    "这个版本还没有：\n"
    "  （wendro preview 在 Linux 上还不能用：这台电脑向手机报的能力里没有预览）\n";

void writeOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void writeErr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The agent's own command of that word; none when no agent has one.
const AgentCommand* agentCommand(std::string_view word) {
    for (const AgentSlot& agent : builtInAgentSlots())
        if (const auto* command = agent.extension<AgentCommand>(); command && command->word == word) return command;
    return nullptr;
}

std::int32_t runAgentCommand(const AgentCommand& command, const std::vector<std::string>& arguments,
                             const HostCLI::Environment& environment) {
    AgentCommand::Context context;
    const HostPaths paths = HostPaths::resolve(environment, PlatformPath::homeDirectory(), ::getuid());
    context.enabledOverrides = [file = paths.settingsFile()] { return HostCLI::readAcpEnabled(file); };
    // Failures read like every other command's; the agent process's own log lines are the
    // daemon's business, not this screen's.
    context.error = [](const std::string& line) { writeErr("wendro：" + line + "\n"); };
    PlatformLogger::silence();
    return command.run(arguments, std::move(context));
}

std::string unknownCommand(const std::string& word) { return "wendro：未知命令 " + word + "\n运行 wendro --help 查看用法。\n"; }

// "help" and "--help" as a command, and `help <command>`.
std::int32_t runHelp(const std::string& word, const CommandSpec& spec, const CommandOptions& options,
                     const HostCLI::Environment& environment) {
    // Options help does not have are a usage error.
    if (options.usageError && !options.help) {
        writeErr("wendro：" + *options.usageError + "\n");
        return 2;
    }
    // `help <command>` is that command's own help.
    if (word == "help" && !options.arguments.empty()) {
        const std::string& topic = options.arguments.front();
        if (options.arguments.size() > 1) {
            writeErr("wendro：" +
                     usageErrorText("wendro help 只看一个命令，多余的参数：" + joinedFrom(options.arguments, 1), spec.usage) +
                     "\n");
            return 2;
        }
        if (HostCLI::toolCommands().contains(topic)) return HostCLI::main({topic, "--help"}, environment);
        const CommandSpec* asked = findCommandSpec(topic);
        if (!asked) {
            writeErr("wendro：" + usageErrorText("没有 " + topic + " 这个命令", spec.usage) + "\n");
            return 2;
        }
        writeOut(asked->helpText());
        return 0;
    }
    writeOut(usage);
    return 0;
}

std::mutex programNameLock;
std::string programName;

}  // namespace

std::string_view HostCLI::version() { return programVersion; }

const std::set<std::string, std::less<>>& HostCLI::toolCommands() {
    static const std::set<std::string, std::less<>> words{"share", "link", "preview", "stop", "list", "mcp"};
    return words;
}

std::string_view HostCLI::usageText() { return usage; }

void HostCLI::setProgramName(std::string name) {
    std::lock_guard guard(programNameLock);
    programName = std::move(name);
}

std::string HostCLI::executablePath() {
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return target.string();
    std::string name;
    {
        std::lock_guard guard(programNameLock);
        name = programName.empty() ? "wendro" : programName;
    }
    std::filesystem::path path(name);
    if (!path.is_absolute()) path = std::filesystem::current_path(error) / path;
    return path.lexically_normal().string();
}

HostCLI::DaemonOptions HostCLI::parseDaemonArguments(const std::vector<std::string>& arguments, Environment environment) {
    const CommandSpec& spec = *findCommandSpec("daemon");
    const CommandOptions parsed = CommandOptions::parse(spec, arguments);
    DaemonOptions options{std::move(environment), parsed.has("--background")};
    options.help = parsed.help;
    options.usageError = parsed.usageError;
    if (options.help || options.usageError) return options;
    for (const auto& [name, assignment] : parsed.values) {
        const auto equals = assignment.find('=');
        if (equals == std::string::npos || equals == 0) {
            options.usageError = usageErrorText("--env 要写成 NAME=VALUE：" + assignment, spec.usage);
            return options;
        }
        options.environment[assignment.substr(0, equals)] = assignment.substr(equals + 1);
    }
    return options;
}

void HostCLI::runDaemon(const std::vector<std::string>& arguments, const Environment& environment) {
    DaemonOptions options = parseDaemonArguments(arguments, environment);
    if (options.help) {
        writeOut(findCommandSpec("daemon")->helpText());
        std::exit(0);
    }
    if (options.usageError) {
        writeErr("wendro：" + *options.usageError + "\n");
        std::exit(2);
    }
    HostPaths paths = HostPaths::resolve(options.environment, PlatformPath::homeDirectory(), ::getuid());
    auto daemon = std::make_shared<Daemon>(std::move(paths), std::move(options.environment), options.background);
    daemon->run();
}

std::map<std::string, bool> HostCLI::readAcpEnabled(const std::string& settingsFile) {
    AgentSettings settings(std::make_shared<JSONFileKeyValueStore>(settingsFile, JSONFileKeyValueStore::Mode::readOnly));
    return settings.acpEnabledOverrides();
}

std::int32_t HostCLI::main(const std::vector<std::string>& arguments, const Environment& environment) {
    if (arguments.empty()) {
        writeOut(usage);
        return 0;
    }
    const std::string& word = arguments.front();
    // The agent tool commands have their own parser, texts and exit statuses.
    if (toolCommands().contains(word)) {
        CLIContext context = CLIContext::live(std::string(version()), std::nullopt);
        context.environment = ToolsVariables(environment.begin(), environment.end());
        return CLIRunner::runToCompletion(arguments, std::move(context));
    }
    const CommandSpec* spec = findCommandSpec(word);
    if (!spec || spec->word == "daemon") {
        if (word == "daemon") {
            writeErr("wendro：daemon 要从入口同步进入（HostCLI.runDaemon）\n");
            return 1;
        }
        writeErr(unknownCommand(word));
        return 2;
    }
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    // After its first word its words are its own ("check --prompt hi" asks for the agent
    // "--prompt"); an option first is read like every command's (--help, or a usage error).
    if (const AgentCommand* command = agentCommand(spec->word); command && (rest.empty() || !rest[0].starts_with("-")))
        return runAgentCommand(*command, rest, environment);
    const CommandOptions options = CommandOptions::parse(*spec, rest);
    if (spec->word == "help") return runHelp(word, *spec, options, environment);
    if (options.help) {
        writeOut(spec->helpText());
        return 0;
    }
    if (!spec->available) {
        writeErr("wendro：这个版本还没有 wendro " + word + " 命令（wendro help 列出有的命令）\n");
        return 1;
    }
    if (options.usageError) {
        writeErr("wendro：" + *options.usageError + "\n");
        return 2;
    }

    const HostPaths paths = HostPaths::resolve(environment, PlatformPath::homeDirectory(), ::getuid());
    const Commands commands{paths, environment};
    if (word == "--version" || word == "version") {
        writeOut("wendro " + std::string(version()) + "\n");
        return 0;
    }
    if (word == "up") return commands.up(options.has("--no-pair"));
    if (word == "pair") return commands.pair(options.has("--json"), !options.has("--no-wait"));
    if (word == "status") return commands.status(options.has("--json"));
    if (word == "agents") return commands.agents(options.arguments);
    if (word == "phones") return commands.phones(options.arguments);
    if (word == "terminals") return commands.terminals(options.arguments);
    if (word == "unpair") return commands.unpair(options.has("--yes"));
    if (word == "relay") return commands.relay(rest);
    if (word == "logs") return commands.logs(options.has("-f") || options.has("--follow"));
    if (word == "down") return commands.down();
    if (word == "uninstall") return commands.uninstall(options.has("--purge"), options.has("--yes"));
    if (word == "update") {
        if (options.has("--refresh-cache")) return UpdateCheck{paths, environment}.refresh();
        return Updater{paths, environment}.run();
    }
    writeErr(unknownCommand(word));
    return 2;
}

}  // namespace wendro
