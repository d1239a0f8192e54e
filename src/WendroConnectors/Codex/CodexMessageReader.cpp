#include "WendroConnectors/Codex/CodexMessageReader.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/MediaType.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptWindow.hpp"

#include <algorithm>
#include <filesystem>

namespace wendro {

namespace {

namespace fs = std::filesystem;

const std::string* stringMember(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    return value ? value->stringValue() : nullptr;
}

bool hasImageExtension(const fs::path& path) {
    std::string extension = path.extension().string();
    if (extension.size() < 2) return false;
    auto type = MediaType::lookup(std::string_view(extension).substr(1));
    return type && type->rfind("image/", 0) == 0;
}

std::optional<TranscriptEntry> entryOf(const SQLiteRow& row, const std::string& home) {
    auto id = columnText(row, "item_id");
    auto type = columnText(row, "item_type");
    if (!id || !type) return std::nullopt;
    std::optional<JSONValue> item;
    if (auto json = columnText(row, "item_json")) item = JSONValue::tryParse(*json);
    const std::int64_t milliseconds = columnInteger(row, "created_at_ms").value_or(0);

    Message::Role role = Message::Role::tool;
    if (*type == "userMessage") role = Message::Role::user;
    else if (*type == "agentMessage" || *type == "imageGeneration") role = Message::Role::agent;
    auto content = CodexMessageReader::itemContent(*type, item ? &*item : nullptr, home);
    return TranscriptEntry::make(std::move(*id), role, content.text, SessionFormatting::timestampOfMilliseconds(milliseconds),
                                 std::move(content.images), role == Message::Role::agent);
}

}  // namespace

std::optional<std::string> CodexMessageReader::imagePath(std::string_view stored, const std::string& home, bool mustExist) {
    const std::string expanded = PlatformPath::expandingTilde(UnicodeText::trimmed(stored), home);
    if (expanded.empty() || expanded.front() != '/') return std::nullopt;
    const fs::path path(expanded);
    for (const auto& step : path)
        if (step == "..") return std::nullopt;
    if (!hasImageExtension(path)) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        if (mustExist) return std::nullopt;
        return path.string();
    }
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const fs::path real = fs::canonical(path, ec);
    if (ec || !hasImageExtension(real)) return std::nullopt;
    return real.string();
}

std::string CodexMessageReader::itemSummary(std::string_view type, const JSONValue& item) {
    if (type == "agentMessage") {
        const std::string* text = stringMember(item, "text");
        return text ? *text : std::string();
    }
    if (type == "commandExecution") {
        const std::string* command = stringMember(item, "command");
        if (!command) return {};
        std::string out = "$ " + *command;
        const JSONValue* exit = item["exitCode"];
        if (auto code = exit ? exit->intValue() : std::nullopt; code && *code != 0)
            out += "（退出码 " + std::to_string(*code) + "）";
        return out;
    }
    if (type == "fileChange") {
        const JSONValue* changes = item["changes"];
        const JSONValue::Array* list = changes ? changes->arrayValue() : nullptr;
        if (!list) return {};
        std::vector<std::string> names;
        for (const auto& change : *list) {
            if (!change.objectValue()) continue;
            if (const std::string* path = stringMember(change, "path")) names.push_back(fs::path(*path).filename().string());
        }
        if (names.empty()) return {};
        std::string out = "改动 ";
        for (std::size_t i = 0; i < names.size() && i < 5; ++i) out += (i ? "、" : "") + names[i];
        if (names.size() > 5) out += " 等 " + std::to_string(names.size()) + " 个文件";
        return out;
    }
    if (type == "mcpToolCall") {
        const std::string* tool = stringMember(item, "tool");
        if (!tool) return {};
        const std::string* server = stringMember(item, "server");
        return "调用 " + (server ? *server : std::string("mcp")) + "/" + *tool;
    }
    if (type == "webSearch") {
        const std::string* query = stringMember(item, "query");
        return query ? "搜索「" + *query + "」" : std::string();
    }
    return {};
}

CodexMessageReader::Content CodexMessageReader::itemContent(std::string_view type, const JSONValue* item,
                                                            const std::string& home) {
    Content content;
    if (!item || !item->objectValue()) return content;
    if (type == "userMessage") {
        const JSONValue* value = (*item)["content"];
        if (!value) return content;
        if (const std::string* text = value->stringValue()) {
            content.text = *text;
            return content;
        }
        const JSONValue::Array* parts = value->arrayValue();
        if (!parts || !std::all_of(parts->begin(), parts->end(), [](const JSONValue& p) { return p.objectValue(); }))
            return content;
        std::vector<std::string> texts;
        for (const auto& part : *parts) {
            const std::string* partType = stringMember(part, "type");
            const std::string* path = stringMember(part, "path");
            const std::string* url = stringMember(part, "url");
            if (partType && *partType == "localImage" && path) {
                if (auto checked = imagePath(*path, home, true)) content.images.push_back(ImageSource::file(*checked));
            } else if (partType && *partType == "image" && url) {
                if (auto image = ImageSource::fromDataURL(*url)) content.images.push_back(std::move(*image));
            } else if (const std::string* text = stringMember(part, "text")) {
                texts.push_back(*text);
            }
        }
        for (std::size_t i = 0; i < texts.size(); ++i) content.text += (i ? "\n" : "") + texts[i];
        return content;
    }
    if (type == "imageGeneration") {
        if (const std::string* prompt = stringMember(*item, "revisedPrompt")) content.text = *prompt;
        const std::string* saved = stringMember(*item, "savedPath");
        const std::string* result = stringMember(*item, "result");
        if (auto existing = saved ? imagePath(*saved, home, true) : std::nullopt) {
            content.images.push_back(ImageSource::file(*existing));
        } else if (auto decoded = result ? ImageSource::fromBase64(*result, "image/png") : std::nullopt) {
            content.images.push_back(std::move(*decoded));
        } else if (auto later = saved ? imagePath(*saved, home, false) : std::nullopt) {
            content.images.push_back(ImageSource::file(*later));
        }
        return content;
    }
    content.text = itemSummary(type, *item);
    return content;
}

MessageReader::Transcript CodexMessageReader::readTranscript(const CodexPaths& paths, const std::string& taskId,
                                                             std::int64_t limit, const std::string& home, int* pagesRead) {
    const std::string threadId = sessionIdFromTaskId(ConnectorKind::codex, taskId);
    auto path = paths.threadHistoryDatabase();
    if (!path) throw ConnectorError("没找到 Codex 历史库");
    SQLiteDatabase database(*path, true);
    std::vector<SQLiteValue> parameters{SQLiteValue::text(threadId)};
    for (auto type : itemTypes) parameters.push_back(SQLiteValue::text(std::string(type)));
    parameters.push_back(SQLiteValue::integer(pageSize));
    parameters.push_back(SQLiteValue::integer(0));

    std::vector<TranscriptEntry> newestFirst;
    std::int64_t offset = 0;
    for (;;) {
        parameters.back() = SQLiteValue::integer(offset);
        auto rows = database.query(
            "SELECT item_id, item_type, item_json, created_at_ms FROM thread_items\n"
            "WHERE thread_id = ? AND item_type IN (?,?,?,?,?,?,?)\n"
            "ORDER BY rollout_ordinal DESC, updated_at_ordinal DESC LIMIT ? OFFSET ?",
            parameters);
        if (pagesRead) ++*pagesRead;
        for (const auto& row : rows)
            if (auto entry = entryOf(row, home)) newestFirst.push_back(std::move(*entry));
        if (static_cast<std::int64_t>(rows.size()) < pageSize) break;
        offset += static_cast<std::int64_t>(rows.size());
        if (TranscriptWindow::hasEarlier(newestFirst, limit)) break;
    }
    std::reverse(newestFirst.begin(), newestFirst.end());
    auto window = TranscriptWindow::recent(newestFirst, limit);
    return Transcript{std::move(window.entries), window.hasEarlier};
}

asio::awaitable<MessageReader::Transcript> CodexMessageReader::transcript(std::string taskId, std::int64_t limit) {
    CodexPaths paths = paths_();
    const std::string home = FileSystemAccess::standard().homeDirectory();
    auto job = [paths = std::move(paths), taskId, limit, home] { return readTranscript(paths, taskId, limit, home); };
    co_return co_await pool_->run(std::move(job));
}

}  // namespace wendro
