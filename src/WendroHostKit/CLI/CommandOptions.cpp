#include "WendroHostKit/CLI/CommandOptions.hpp"

#include <algorithm>

namespace wendro {

namespace {

bool contains(const std::vector<std::string_view>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool looksLikeOption(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

std::string misfit(const CommandSpec& spec, const std::string& why) { return usageErrorText(why, spec.usage); }

}  // namespace

std::string usageErrorText(std::string_view wrong, std::string_view usage) {
    return std::string(wrong) + "\n用法：" + std::string(usage);
}

std::string joinedFrom(const std::vector<std::string>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) out += (i == from ? "" : " ") + words[i];
    return out;
}

std::string CommandSpec::helpText() const {
    std::string text = "用法：" + std::string(usage) + "\n" + std::string(details);
    if (!available) text += "这个版本还没有 wendro " + std::string(word) + " 命令。\n";
    return text;
}

CommandOptions CommandOptions::parse(const CommandSpec& spec, std::span<const std::string> words) {
    CommandOptions options;
    // Help wins over everything else, wherever it stands.
    for (const auto& word : words) {
        if (word == "--help" || word == "-h") {
            options.help = true;
            return options;
        }
    }
    const std::string command = "wendro " + std::string(spec.word);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (contains(spec.valueOptions, word)) {
            if (i + 1 >= words.size() || looksLikeOption(words[i + 1])) {
                options.usageError = misfit(spec, word + " 后面少了它的值");
                return options;
            }
            options.values.emplace_back(word, words[++i]);
        } else if (contains(spec.flags, word)) {
            options.flags.insert(word);
        } else if (looksLikeOption(word)) {
            options.usageError = misfit(spec, command + " 没有 " + word + " 这个选项");
            return options;
        } else if (!spec.takesArguments) {
            options.usageError = misfit(spec, command + " 不接受参数 " + word);
            return options;
        } else {
            options.arguments.push_back(word);
        }
    }
    return options;
}

const std::vector<CommandSpec>& commandSpecs() {
    static const std::vector<CommandSpec> specs = {
        {"up",
         "wendro up [--no-pair]",
         "装好后台服务并启动；还没配对就显示配对二维码。\n"
         "先把这个程序复制到 ~/.local/bin/wendro（后台服务跑的就是这一份），\n"
         "再给 Claude Code 装上 Wendro 的 hooks（wendro uninstall 会移除）。\n"
         "  --no-pair    只装好并启动，不显示配对二维码\n",
         {"--no-pair"}},
        {"pair",
         "wendro pair [--json] [--no-wait]",
         "配对手机（已配对时生成邀请码，再加一台手机），然后等手机扫码。\n"
         "  --json       只输出一行 JSON 的配对信息，不画二维码\n"
         "  --no-wait    显示配对码后就退出，不等扫码\n",
         {"--json", "--no-wait"}},
        {"status",
         "wendro status [--json]",
         "连接状态、已配对手机、检测到的 Agent；每天最多一次在后台查有没有新版本。\n"
         "  --json       输出一行 JSON\n",
         {"--json"}},
        {"agents",
         "wendro agents [enable|disable <kind>]",
         "查看或开关 Agent（kind 如 claude、codex；ACP agent 写 acp:<id>）。\n",
         {},
         {},
         true},
        {"phones", "wendro phones [remove <id>]", "列出或移除已配对的手机（id 见 wendro phones）。\n", {}, {}, true},
        {"terminals", "wendro terminals [end]", "查看或结束手机在这台电脑上开的终端（「操作电脑」）。\n", {}, {}, true},
        {"unpair",
         "wendro unpair [--yes]",
         "解散整个配对组（所有手机都要重新扫码）。\n"
         "  --yes        不再询问\n",
         {"--yes"}},
        {"relay",
         "wendro relay [prod|test|<url>] [--unpair]",
         "查看或切换 Relay：prod 是正式 Relay，test 是测试 Relay，也可以写自己的 http(s) 地址。\n"
         "  --unpair     已配对时也切换（会解散当前配对）\n",
         {"--unpair"},
         {},
         true},
        {"logs",
         "wendro logs [-f]",
         "查看后台日志（最后 200 行）。\n"
         "  -f, --follow 一直显示新写进来的日志\n",
         {"-f", "--follow"}},
        {"down", "wendro down", "停止后台服务（凭据保留）。\n"},
        {"update", "wendro update", "更新到最新版本。\n", {"--refresh-cache"}},
        {"uninstall",
         "wendro uninstall [--purge] [--yes]",
         "卸载后台服务与本程序：停止后台，删除它的服务单元、它装的 Claude Code hooks 和\n"
         "$HOME/.local/bin/wendro（这个 HOME 里的那一份），删掉的每个文件都会列出来。\n"
         "别的地方的 wendro 不删，正在运行的这个程序不在这个 HOME 里时也不删。凭据、设置与数据留下。\n"
         "  --purge      同时删除凭据与数据（之后要重新配对）\n"
         "  --yes        不再询问\n",
         {"--purge", "--yes"}},
        {"daemon",
         "wendro daemon [--background] [--env NAME=VALUE]…",
         "在前台运行后台进程（systemd 调用它；调试用）。\n"
         "  --background          这个进程是在后台起的（不用 systemd）\n"
         "  --env NAME=VALUE      后台用这个环境变量（可以写多个）\n",
         {"--background"},
         {"--env"}},
        {"help",
         "wendro help [命令]",
         "显示全部命令；写上一个命令时显示它自己的用法（和命令后面加 --help 一样）。\n",
         {},
         {},
         true},
        {"version", "wendro version | --version", "显示版本。\n"},
        {"agent",
         "wendro agent list | check <id> [--prompt 文字]",
         "列出 ACP agent，或拉起一个跑一次握手。\n",
         {},
         {},
         true,
         true},
    };
    return specs;
}

const CommandSpec* findCommandSpec(std::string_view word) {
    if (word == "-h" || word == "--help") word = "help";
    if (word == "--version") word = "version";
    for (const auto& spec : commandSpecs()) {
        if (spec.word == word) return &spec;
    }
    return nullptr;
}

}  // namespace wendro
