#pragma once

// The phone's view of a Codex thread: the items of Codex's history database, newest first in
// pages, as transcript entries (user and agent messages, one-line tool summaries, images).

#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectors/Codex/CodexPaths.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

class BlockingPool;
class SQLiteDatabase;

class CodexMessageReader final : public MessageReader {
public:
    using PathsProvider = std::function<CodexPaths()>;

    static constexpr std::int64_t pageSize = 200;
    static constexpr std::array<std::string_view, 7> itemTypes = {
        "userMessage", "agentMessage", "imageGeneration", "commandExecution", "fileChange", "mcpToolCall", "webSearch",
    };

    // Reads run on `pool`; the paths are asked again at every read.
    CodexMessageReader(PathsProvider paths, std::shared_ptr<BlockingPool> pool)
        : paths_(std::move(paths)), pool_(std::move(pool)) {}

    ConnectorKind kind() const override { return ConnectorKind::codex; }
    asio::awaitable<Transcript> transcript(std::string taskId, std::int64_t limit) override;

    // The blocking body of transcript(); throws ConnectorError or SQLiteError. `pagesRead`
    // counts the statements run, for callers that care.
    static Transcript readTranscript(const CodexPaths& paths, const std::string& taskId, std::int64_t limit,
                                     const std::string& home, int* pagesRead = nullptr);

    struct Content {
        std::string text;
        std::vector<ImageSource> images;
    };
    static Content itemContent(std::string_view type, const JSONValue* item, const std::string& home);
    static std::string itemSummary(std::string_view type, const JSONValue& item);
    // A path Codex stored for an image, as a file image may name it: trimmed, "~" expanded,
    // absolute, without ".." steps, with an image extension; an existing one must be a regular
    // file whose real path also has an image extension (that real path is returned). So a
    // database entry cannot make the host send the phone a file that is no image.
    static std::optional<std::string> imagePath(std::string_view stored, const std::string& home, bool mustExist);

private:
    PathsProvider paths_;
    std::shared_ptr<BlockingPool> pool_;
};

}  // namespace wendro
