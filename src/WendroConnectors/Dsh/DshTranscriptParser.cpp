#include "WendroConnectors/Dsh/DshTranscriptParser.hpp"

namespace wendro::DshTranscriptParser {

std::string stripCliContext(std::string_view text, const std::optional<std::string>& rpcId) {
    constexpr std::string_view opening = "\n\n<wendro-cli-context>\n";
    constexpr std::string_view closing = "</wendro-cli-context>";
    if (!rpcId || !rpcId->starts_with("wendro-tools-") || !text.ends_with(closing)) return std::string(text);
    const auto at = text.rfind(opening);
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, at));
}

}  // namespace wendro::DshTranscriptParser
