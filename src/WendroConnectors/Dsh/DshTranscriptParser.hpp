#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendro::DshTranscriptParser {

// A prompt the connector sent with a "wendro-tools-" request id carries the tools context block
// at its end; the phone shows the user's words without it.
std::string stripCliContext(std::string_view text, const std::optional<std::string>& rpcId);

}  // namespace wendro::DshTranscriptParser
