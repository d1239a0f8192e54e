#pragma once

// Whether Claude Code is on this computer: its program, its home (CLAUDE_CONFIG_DIR
// first) and the host's hooks in it.

#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct ConnectorProbe;
namespace AgentPresence {
struct Context;
}

struct ClaudePresence {
    // The summary of a Claude Code without the host's hooks, as the phone shows it (its settings
    // install them), and as the command line says it (`wendro up` installs them).
    static constexpr std::string_view hooksMissing = "还没安装 hooks，看不到电脑上的 Claude 会话（设置里可一键安装）";
    static constexpr std::string_view hooksMissingAtTheCommandLine =
        "还没安装 hooks，看不到电脑上的 Claude 会话（运行 wendro up 装上）";
    // Before Claude Code has made its home there is no settings file to install them in.
    static constexpr std::string_view hooksMissingBeforeFirstRun =
        "还没安装 hooks，看不到电脑上的 Claude 会话（Claude Code 运行过一次后，再运行 wendro up 装上）";

    // Asks each question once and never fails.
    static ConnectorProbe probe(const AgentPresence::Context& where);
    // Where a change can change the probe's answer.
    static std::vector<std::string> watched(const AgentPresence::Context& where);
};

}  // namespace wendro
