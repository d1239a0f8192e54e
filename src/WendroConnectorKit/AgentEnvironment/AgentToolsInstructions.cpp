#include "WendroConnectorKit/AgentEnvironment/AgentToolsInstructions.hpp"

namespace wendro {

namespace {

constexpr std::string_view lead =
    "This task was sent from the user's phone through Wendro. The user is not at this computer: they cannot see its screen or open localhost URLs. When you build or change something visual, share it";
constexpr std::string_view mcpHead = " with the `wendro` tools (MCP server `wendro`, or the CLI at `";
constexpr std::string_view cliHead = " by running the `wendro` CLI at `";
constexpr std::string_view mcpOpen = "`):";
constexpr std::string_view cliOpen = "` from your shell (`--help` lists everything):";

// A host with previews.
constexpr std::string_view mcpPreviewLine =
    "- `share_preview` with a `port` for a running dev server, or a `directory` for static files (serves `index.html`). In this environment background processes may be killed when your turn ends, so to run a dev server pass its `command` (and `cwd`) and Wendro will keep it running.";
constexpr std::string_view cliPreviewLine =
    "- `preview --port <port>` for a running dev server, or `preview --dir <dir>` for static files (serves `index.html`). Background processes may be killed when your turn ends, so to run a dev server pass `--cmd \"<command>\"` (and `--cwd <dir>`) and Wendro will keep it running.";
constexpr std::string_view mcpFileLine =
    "- `share_file` for screenshots, images, videos or other files; `share_link` for public URLs.";
constexpr std::string_view cliFileLine =
    "- `share <file>` for screenshots, images, videos or other files; `link <url>` for public URLs.";
constexpr std::string_view compressed = " Videos are compressed automatically.";
constexpr std::string_view previewAdvice =
    "Prefer relative URLs or the dev server's proxy over hard-coded `http://localhost:…` API URLs so the page works through the preview tunnel. ";

// A host without previews: the phone sees only what is sent to it.
constexpr std::string_view mcpFileOnlyLine = "- `share_file` for screenshots, images, videos or other files up to 10 MB; ";
constexpr std::string_view cliFileOnlyLine = "- `share <file>` for screenshots, images, videos or other files up to 10 MB; ";
constexpr std::string_view compressedLower = "videos are compressed automatically.";
constexpr std::string_view sentAsTheyAre = "videos are sent as they are, since this computer cannot compress them.";
constexpr std::string_view mcpLinkLine =
    "- `share_link` for public URLs. This computer cannot share web previews: to show a page, take a screenshot and share it with `share_file`.";
constexpr std::string_view cliLinkLine =
    "- `link <url>` for public URLs. This computer cannot share web previews: to show a page, take a screenshot and share it with `share`.";

constexpr std::string_view advice = "Keep your final answer short; the user reads it on a phone.";

}  // namespace

std::string AgentToolsInstructions::text(std::string_view cliPath, bool mcp, const AgentToolOffer& offer) {
    std::string out;
    out += lead;
    out += mcp ? mcpHead : cliHead;
    out += cliPath;
    out += mcp ? mcpOpen : cliOpen;
    out += '\n';
    if (offer.previews) {
        out += mcp ? mcpPreviewLine : cliPreviewLine;
        out += '\n';
        out += mcp ? mcpFileLine : cliFileLine;
        if (offer.compressesVideos) out += compressed;
        out += '\n';
        out += previewAdvice;
    } else {
        out += mcp ? mcpFileOnlyLine : cliFileOnlyLine;
        out += offer.compressesVideos ? compressedLower : sentAsTheyAre;
        out += '\n';
        out += mcp ? mcpLinkLine : cliLinkLine;
        out += '\n';
    }
    out += advice;
    return out;
}

}  // namespace wendro
