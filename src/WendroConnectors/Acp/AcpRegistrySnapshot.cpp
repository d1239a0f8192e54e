#include "WendroConnectors/Acp/AcpDiscovery.hpp"

namespace wendro::AcpRegistrySnapshot {

// The makers' pages are not recorded: nothing reads them.
const std::vector<AcpRegistryEntry>& entries() {
    static const std::vector<AcpRegistryEntry> table = [] {
        using Names = std::vector<std::string>;
        auto row = [](std::string id, std::string name, Names binaries, Names args, std::optional<std::string> npm) {
            return AcpRegistryEntry::make(std::move(id), std::move(name), std::move(binaries), std::move(args), std::move(npm),
                                          std::nullopt);
        };
        const std::nullopt_t none = std::nullopt;
        return std::vector<AcpRegistryEntry>{
            row("agoragentic-acp", "Agoragentic", {"agoragentic-mcp"}, {"--acp"}, "agoragentic-mcp"),
            row("amp-acp", "Amp", {"amp-acp"}, {}, none),
            row("antigravity-acp", "Google Antigravity", {"agy_acp_server.par"}, {}, none),
            row("auggie", "Auggie CLI", {"auggie"}, {"--acp"}, "@augmentcode/auggie"),
            row("autohand", "Autohand Code", {"autohand-acp"}, {}, "@autohandai/autohand-acp"),
            row("cline", "Cline", {"cline"}, {"--acp"}, "cline"),
            row("codebuddy-code", "Codebuddy Code", {"codebuddy-code", "cbc"}, {"--acp"}, "@tencent-ai/codebuddy-code"),
            row("cortex-code", "Cortex Code", {"cortex"}, {"acp", "serve"}, none),
            row("corust-agent", "Corust Agent", {"corust-agent-acp"}, {}, none),
            row("crow-cli", "crow-cli", {"crow-cli"}, {"acp"}, none),
            row("cursor", "Cursor", {"cursor-agent"}, {"acp"}, none),
            row("deepagents", "DeepAgents", {"deepagents-acp"}, {}, "deepagents-acp"),
            row("devin", "Devin", {"devin"}, {"acp"}, none),
            row("dimcode", "DimCode", {"dimcode", "dim"}, {"acp"}, "dimcode"),
            row("dirac", "Dirac", {"dirac"}, {"--acp"}, "dirac-cli"),
            row("factory-droid", "Factory Droid", {"droid"}, {"exec", "--output-format", "acp-daemon"}, "droid"),
            row("fast-agent", "fast-agent", {"fast-agent-acp"}, {"-x"}, none),
            row("gemini", "Gemini CLI", {"gemini"}, {"--acp"}, "@google/gemini-cli"),
            row("github-copilot-cli", "GitHub Copilot", {"copilot"}, {"--acp"}, "@github/copilot"),
            row("glm-acp-agent", "GLM Agent", {"glm-acp-agent"}, {}, "glm-acp-agent"),
            row("goose", "goose", {"goose"}, {"acp"}, none),
            row("grok-build", "Grok Build", {"grok"}, {"agent", "stdio"}, "@xai-official/grok"),
            row("harn", "Harn", {"harn"}, {"serve", "acp"}, none),
            row("junie", "Junie", {"junie"}, {"--acp=true"}, none),
            row("kilo", "Kilo", {"kilo"}, {"acp"}, none),
            row("kimchi", "Kimchi", {"kimchi"}, {"--mode", "acp"}, none),
            row("kimi", "Kimi CLI", {"kimi"}, {"acp"}, none),
            row("minimax-code", "MiniMax Code", {"mcode"}, {"acp"}, "@minimax-ai/code"),
            row("minion-code", "Minion Code", {"minion-code"}, {"acp"}, none),
            row("mistral-vibe", "Mistral Vibe", {"vibe-acp"}, {}, none),
            row("nova", "Nova", {"nova", "compass"}, {"acp"}, "@compass-ai/nova"),
            row("opencode", "OpenCode", {"opencode"}, {"acp"}, none),
            row("poolside", "Poolside", {"pool-darwin-arm64"}, {"acp"}, none),
            row("qoder", "Qoder CLI", {"qoder", "qodercli"}, {"--acp"}, "@qoder-ai/qodercli"),
            row("qwen-code", "Qwen Code", {"qwen"}, {"--acp", "--experimental-skills"}, "@qwen-code/qwen-code"),
            row("sigit", "siGit Code", {"sigit"}, {}, none),
            row("stakpak", "Stakpak", {"stakpak"}, {"acp"}, none),
            row("vtcode", "VT Code", {"vtcode"}, {"acp"}, none),
        };
    }();
    return table;
}

}  // namespace wendro::AcpRegistrySnapshot
