#include "WendroConnectorKit/AgentEnvironment/AgentToolsInstructions.hpp"

namespace wendro {

namespace {

constexpr std::string_view lead =
    "This task was sent from the user's phone through Wendro. The user is not at this computer: they cannot see its screen or open localhost URLs. When you build or change something visual, share it";
constexpr std::string_view mcpHead =
    " with the `wendro` tools (MCP server `wendro`, or the CLI at `";
// This host shares no previews and cannot compress videos: the text says what it can do.
constexpr std::string_view mcpTail =
    "`):\n- `share_file` for screenshots, images, videos or other files up to 10 MB; videos are sent as they are, since this computer cannot compress them.\n- `share_link` for public URLs. This computer cannot share web previews: to show a page, take a screenshot and share it with `share_file`.";
constexpr std::string_view cliHead =
    " by running the `wendro` CLI at `";
constexpr std::string_view cliTail =
    "` from your shell (`--help` lists everything):\n- `share <file>` for screenshots, images, videos or other files up to 10 MB; videos are sent as they are, since this computer cannot compress them.\n- `link <url>` for public URLs. This computer cannot share web previews: to show a page, take a screenshot and share it with `share`.";
constexpr std::string_view advice =
    "Keep your final answer short; the user reads it on a phone.";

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
