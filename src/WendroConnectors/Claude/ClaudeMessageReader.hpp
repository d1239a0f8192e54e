#pragma once

// The phone's view of a Claude Code session: its transcript turned into messages, and the
// guarded removal of a transcript when the phone deletes a session started at the computer.

#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectors/Claude/ClaudePaths.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

class BlockingPool;

class ClaudeMessageReader final : public MessageReader {
public:
    using PathsProvider = std::function<ClaudePaths()>;

    // Reads run on `pool` (blocking file work never runs on the caller's executor).
    ClaudeMessageReader(PathsProvider paths, std::shared_ptr<BlockingPool> pool)
        : paths_(std::move(paths)), pool_(std::move(pool)) {}

    ConnectorKind kind() const override { return ConnectorKind::claude; }
    asio::awaitable<Transcript> transcript(std::string taskId, std::int64_t limit) override;

    // The blocking body of transcript(); throws ConnectorError.
    static Transcript readTranscript(const std::string& projectsFolder, const std::string& taskId, std::int64_t limit);

    struct Rendered {
        std::optional<std::string> text;
        std::vector<ImageSource> images;
        std::vector<std::string> toolSummaries;
    };

    static std::vector<TranscriptEntry> lineEntries(std::string_view line, std::size_t index, bool withPathCandidates);
    static Rendered renderContent(const JSONValue& content, bool isUser);
    static std::string toolSummary(const std::string& name, const JSONValue* input);
    // The text of a thinking block that Claude Code marks as narration, else none.
    static std::optional<std::string> narrationText(const JSONValue& block);
    static std::optional<std::string> protobufField(std::uint64_t number, std::string_view bytes);

    // Removes <projects>/<folder>/<sessionId>.jsonl when there is one; a session id that is not a
    // UUID is refused. Throws ConnectorError or std::system_error.
    static void deleteTranscript(const std::string& sessionId, const std::string& projectsFolder);
    static void removeTranscriptFile(const std::string& file, const std::string& sessionId, const std::string& projectsFolder);

private:
    PathsProvider paths_;
    std::shared_ptr<BlockingPool> pool_;
};

}  // namespace wendro
