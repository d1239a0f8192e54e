#include "WendroConnectors/Hermes/HermesMessageReader.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptWindow.hpp"
#include "WendroConnectors/Hermes/HermesPaths.hpp"
#include "WendroConnectors/Hermes/HermesStateReader.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace wendro {

std::vector<TranscriptEntry> HermesMessageReader::entries(const SQLiteRow& row) {
    std::vector<TranscriptEntry> out;
    const auto value = [&](const char* name) -> const SQLiteValue* {
        auto found = row.find(name);
        return found == row.end() ? nullptr : &found->second;
    };
    const auto id = value("id") ? HermesStateReader::valueText(*value("id")) : std::nullopt;
    const auto role = value("role") ? HermesStateReader::valueText(*value("role")) : std::nullopt;
    if (!id || !role) return out;
    const double seconds = (value("timestamp") ? HermesStateReader::timeValue(*value("timestamp")) : std::nullopt).value_or(0);
    const std::string createdAt = ProtocolJSON::timestamp(
        systemTimeFromSeconds(seconds).value_or(std::chrono::system_clock::time_point{}));

    const auto contentText = value("content") ? HermesStateReader::valueText(*value("content")) : std::nullopt;
    if (auto content = contentText ? HermesStateReader::decodeContent(*contentText) : std::nullopt) {
        const bool user = *role == "user";
        const auto text = HermesStateReader::contentText(*content);
        auto images = user ? HermesStateReader::contentImages(*content) : std::vector<ImageSource>{};
        if (auto entry = TranscriptEntry::make(*id, user ? Message::Role::user : Message::Role::agent,
                                               text ? std::optional<std::string_view>(*text) : std::nullopt, createdAt,
                                               std::move(images), true))
            out.push_back(std::move(*entry));
    }
    if (*role == "assistant" && value("tool_calls")) {
        if (auto calls = HermesStateReader::valueText(*value("tool_calls"))) {
            std::size_t position = 0;
            for (const auto& call : HermesToolCalls::parse(*calls))
                if (auto entry = TranscriptEntry::make(*id + "#" + std::to_string(++position), Message::Role::tool,
                                                       call.summary(HermesToolCalls::summaryLimit), createdAt, {}, true))
                    out.push_back(std::move(*entry));
        }
    }
    return out;
}

MessageReader::Transcript HermesMessageReader::readTranscript(const HermesPaths& paths, const std::string& taskId,
                                                              std::int64_t limit) {
    const std::string sessionID = sessionIdFromTaskId(ConnectorKind::hermes, taskId);
    const std::string path = PlatformPath::join(paths.hermesHome, "state.db");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw SessionRecordMissing("没找到 Hermes 数据库");
    SQLiteDatabase database(path, true);
    const auto columns = HermesStateReader::tableColumns("messages", database);
    for (const char* required : {"id", "session_id", "role", "content"})
        if (!columns.count(required)) throw ConnectorError("Hermes 数据库的 messages 表结构不认识");
    const bool hasTimestamp = columns.count("timestamp") > 0;
    std::string sql = "SELECT id, role, CAST(content AS BLOB) AS content";
    if (columns.count("tool_calls")) sql += ", tool_calls";
    if (hasTimestamp) sql += ", timestamp";
    sql += " FROM messages\nWHERE session_id = ? AND role IN ('user', 'assistant')";
    if (columns.count("active")) sql += " AND COALESCE(active, 1) = 1";
    sql += "\nORDER BY ";
    sql += hasTimestamp ? "timestamp DESC, id DESC" : "id DESC";
    sql += " LIMIT ? OFFSET ?";

    std::vector<TranscriptEntry> newestFirst;
    std::int64_t offset = 0;
    while (!TranscriptWindow::hasEarlier(newestFirst, limit)) {
        const auto rows = database.query(
            sql, {SQLiteValue::text(sessionID), SQLiteValue::integer(pageRows), SQLiteValue::integer(offset)});
        if (rows.empty()) break;
        for (const SQLiteRow& row : rows) {
            auto rowEntries = entries(row);
            std::reverse(rowEntries.begin(), rowEntries.end());
            for (auto& entry : rowEntries) newestFirst.push_back(std::move(entry));
        }
        if (static_cast<std::int64_t>(rows.size()) < pageRows) break;
        offset += static_cast<std::int64_t>(rows.size());
    }
    std::reverse(newestFirst.begin(), newestFirst.end());
    auto window = TranscriptWindow::recent(newestFirst, limit);
    return Transcript{std::move(window.entries), window.hasEarlier};
}

asio::awaitable<MessageReader::Transcript> HermesMessageReader::transcript(std::string taskId, std::int64_t limit) {
    HermesPaths paths = paths_();
    auto job = [paths = std::move(paths), taskId = std::move(taskId), limit] { return readTranscript(paths, taskId, limit); };
    co_return co_await runBlocking(pool_.get(), std::move(job));
}

}  // namespace wendro
