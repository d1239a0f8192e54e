#include "WendroConnectorKit/AgentEnvironment/AgentToolsInstructions.hpp"

namespace wendro {

namespace {

constexpr std::string_view lead =
    "This task was sent from the user's phone through Wendro. The user is not at this computer: they cannot see its screen or open localhost URLs. When you build or change something visual, share it";
constexpr std::string_view mcpHead =
    " with the `wendro` tools (MCP server `wendro`, or the CLI at `";
constexpr std::string_view mcpTail =
    "`):\n- `share_preview` with a `port` for a running dev server, or a `directory` for static files (serves `index.html`). In this environment background processes may be killed when your turn ends, so to run a dev server pass its `command` (and `cwd`) and Wendro will keep it running.\n- `share_file` for screenshots, images, videos or other files; `share_link` for public URLs. Videos are compressed automatically.";
constexpr std::string_view cliHead =
    " by running the `wendro` CLI at `";
constexpr std::string_view cliTail =
    "` from your shell (`--help` lists everything):\n- `preview --port <port>` for a running dev server, or `preview --dir <dir>` for static files (serves `index.html`). Background processes may be killed when your turn ends, so to run a dev server pass `--cmd \"<command>\"` (and `--cwd <dir>`) and Wendro will keep it running.\n- `share <file>` for screenshots, images, videos or other files; `link <url>` for public URLs. Videos are compressed automatically.";
constexpr std::string_view advice =
    "Prefer relative URLs or the dev server's proxy over hard-coded `http://localhost:…` API URLs so the page works through the preview tunnel. Keep your final answer short; the user reads it on a phone.";

}  // namespace

std::string AgentToolsInstructions::text(std::string_view cliPath, bool mcp) {
    const std::string_view head = mcp ? mcpHead : cliHead;
    const std::string_view tail = mcp ? mcpTail : cliTail;
    std::string out;
    out.reserve(lead.size() + head.size() + cliPath.size() + tail.size() + 1 + advice.size());
    out += lead;
    out += head;
    out += cliPath;
    out += tail;
    out += '\n';
    out += advice;
    return out;
}

}  // namespace wendro
