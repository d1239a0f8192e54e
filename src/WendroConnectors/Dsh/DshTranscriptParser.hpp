#pragma once

// The phone's transcript of a DeepSeek Harness session, from the events of its log or of a web
// host's page: the user's prompts, the assistant's replies and one line per tool call. Tool
// results, turn boundaries, titles and approvals give no entries.

#include "WendroConnectorKit/Transcripts/TranscriptWindow.hpp"
#include "WendroConnectors/Dsh/DshSessionRecords.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro::DshTranscriptParser {

// The window of the newest `limit` entries; earlier ones exist when the window left some out or
// the events themselves were `truncated`.
TranscriptWindow::Result messages(const std::vector<DshSessionEvent>& events, std::int64_t limit, bool truncated);
std::vector<TranscriptEntry> entries(const std::vector<DshSessionEvent>& events);
std::optional<TranscriptEntry> entry(const DshSessionEvent& event);
std::string messageId(const DshSessionEvent& event);
// "$ <command>", "<name> <path>" or the name alone.
std::string toolSummary(const JSONValue& data);
// A prompt the connector sent with a "wendro-tools-" request id carries the tools context block
// at its end; the phone shows the user's words without it.
std::string stripCliContext(std::string_view text, const std::optional<std::string>& rpcId);
// The newest turn boundary is a start.
bool hasOpenTurn(const std::vector<DshSessionEvent>& events);

// Split at line feeds without the empty pieces, joined by single spaces, without the spaces and
// tabs at the ends.
std::string oneLine(std::string_view text);

}  // namespace wendro::DshTranscriptParser
