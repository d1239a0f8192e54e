#include "WendroConnectors/Claude/ClaudeMessageReader.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptWindow.hpp"
#include "WendroConnectors/Claude/ClaudeFiles.hpp"
#include "WendroConnectors/Claude/ClaudeSessionHistory.hpp"
#include "WendroConnectors/Claude/ClaudeText.hpp"
#include "WendroConnectors/Claude/ClaudeTranscriptLines.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <unistd.h>

namespace wendro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view notFound = "没找到这个会话的记录文件";
constexpr std::string_view unreadable = "读不到会话记录文件";
constexpr std::string_view invalidSession = "会话 id 不合法";
constexpr std::string_view unusableFolder = "会话记录目录不可用，不能删除";
constexpr std::string_view unsafePath = "会话记录路径不安全，不能删除";

std::optional<std::uint64_t> varint(std::string_view bytes, std::size_t& at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (at >= bytes.size()) return std::nullopt;
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) return value;
    }
    return std::nullopt;  // a tenth byte that still continues
}

// The transcript of a session: the first "<folder>/<id>.jsonl" under projects that exists, and
// only when it really lies there.
std::optional<std::string> findTranscript(const std::string& projectsFolder, const std::string& sessionId) {
    std::error_code ec;
    fs::directory_iterator entries(projectsFolder, ec);
    if (ec) return std::nullopt;
    for (const auto& entry : entries) {
        const std::string candidate = PlatformPath::join(entry.path().string(), sessionId + ".jsonl");
        std::error_code statError;
        if (!fs::exists(candidate, statError)) continue;
        if (!PlatformPath::isResolvedInside(candidate, projectsFolder)) continue;
        return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ClaudeMessageReader::protobufField(std::uint64_t number, std::string_view bytes) {
    std::optional<std::string> match;
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto key = varint(bytes, at);
        if (!key) return std::nullopt;
        switch (*key & 7) {
        case 0:
            if (!varint(bytes, at)) return std::nullopt;
            break;
        case 1:
            if (bytes.size() - at < 8) return std::nullopt;
            at += 8;
            break;
        case 5:
            if (bytes.size() - at < 4) return std::nullopt;
            at += 4;
            break;
        case 2: {
            auto length = varint(bytes, at);
            if (!length || *length > bytes.size() - at) return std::nullopt;
            if ((*key >> 3) == number) match = std::string(bytes.substr(at, static_cast<std::size_t>(*length)));
            at += static_cast<std::size_t>(*length);
            break;
        }
        default: return std::nullopt;
        }
    }
    return match;
}

std::optional<std::string> ClaudeMessageReader::narrationText(const JSONValue& block) {
    const std::string* type = ClaudeText::string(block, "type");
    const std::string* thinking = ClaudeText::string(block, "thinking");
    const std::string* signature = ClaudeText::string(block, "signature");
    if (!type || *type != "thinking" || !thinking || !signature) return std::nullopt;
    std::string text(UnicodeText::trimmed(*thinking));
    if (text.empty()) return std::nullopt;
    std::string padded = *signature;
    while (padded.size() % 4 != 0) padded += '=';
    auto decoded = Base64::decode(padded);
    if (!decoded) return std::nullopt;
    std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    auto outer = protobufField(2, bytes);
    auto middle = outer ? protobufField(1, *outer) : std::nullopt;
    auto marker = middle ? protobufField(8, *middle) : std::nullopt;
    if (!marker || *marker != "narration") return std::nullopt;
    return text;
}

std::string ClaudeMessageReader::toolSummary(const std::string& name, const JSONValue* input) {
    auto field = [&](std::string_view key) -> std::optional<std::string> {
        const std::string* value = input ? ClaudeText::string(*input, key) : nullptr;
        if (!value) return std::nullopt;
        std::string collapsed = UnicodeText::collapsedWhiteSpace(*value);
        if (collapsed.empty()) return std::nullopt;
        return collapsed;
    };
    if (auto command = field("command")) return "$ " + *command;
    for (std::string_view key : {"file_path", "notebook_path", "path"}) {
        if (auto path = field(key)) {
            auto parts = PlatformPath::components(*path);
            return "调用 " + name + "：" + (parts.empty() ? *path : parts.back());
        }
    }
    for (std::string_view key : {"pattern", "query", "url", "description", "prompt"})
        if (auto value = field(key)) return "调用 " + name + "：" + *value;
    return "调用 " + name;
}

ClaudeMessageReader::Rendered ClaudeMessageReader::renderContent(const JSONValue& content, bool isUser) {
    Rendered rendered;
    if (const std::string* text = content.stringValue()) {
        rendered.text = stripContextTags(*text);
        return rendered;
    }
    const JSONValue::Array* blocks = content.arrayValue();
    if (!blocks) return rendered;
    std::vector<std::string> texts;
    for (const JSONValue& block : *blocks) {
        const std::string* type = block.objectValue() ? ClaudeText::string(block, "type") : nullptr;
        if (!type) continue;
        if (*type == "text") {
            if (const std::string* text = ClaudeText::string(block, "text")) {
                std::string kept(UnicodeText::trimmed(stripContextTags(*text)));
                if (!kept.empty()) texts.push_back(std::move(kept));
            }
        } else if (*type == "thinking") {
            if (auto narration = narrationText(block)) texts.push_back(std::move(*narration));
        } else if (*type == "tool_use") {
            const std::string* name = ClaudeText::string(block, "name");
            if (!name) continue;
            const JSONValue* input = block["input"];
            rendered.toolSummaries.push_back(toolSummary(*name, input && input->objectValue() ? input : nullptr));
        } else if (*type == "image" && isUser) {
            const JSONValue* source = block["source"];
            if (!source || !source->objectValue()) continue;
            const std::string* sourceType = ClaudeText::string(*source, "type");
            const std::string* data = ClaudeText::string(*source, "data");
            const std::string* mediaType = ClaudeText::string(*source, "media_type");
            if (!sourceType || *sourceType != "base64" || !data || !mediaType) continue;
            if (auto image = ImageSource::fromBase64(*data, *mediaType)) rendered.images.push_back(std::move(*image));
        }
    }
    std::string joined;
    for (const std::string& text : texts) {
        if (!joined.empty()) joined += '\n';
        joined += text;
    }
    rendered.text = std::move(joined);
    return rendered;
}

std::vector<TranscriptEntry> ClaudeMessageReader::lineEntries(std::string_view raw, std::size_t index,
                                                              bool withPathCandidates) {
    std::vector<TranscriptEntry> entries;
    auto line = JSONValue::tryParse(utf8Replacing(raw));
    if (!line || !line->objectValue()) return entries;
    const std::string* kind = ClaudeText::string(*line, "type");
    if (!kind) kind = ClaudeText::string(*line, "role");
    if (!kind || (*kind != "user" && *kind != "assistant")) return entries;
    if (ClaudeText::isTrue(*line, "isSidechain") || isNoiseLine(*line)) return entries;
    const bool isUser = *kind == "user";
    const JSONValue* content = lineContent(*line);
    Rendered rendered = content ? renderContent(*content, isUser) : Rendered{};
    const std::string* uuid = ClaudeText::string(*line, "uuid");
    const std::string id = uuid ? *uuid : "line-" + std::to_string(index);
    auto instant = ClaudeSessionHistory::parseTimestamp((*line)["timestamp"]);
    const std::string createdAt = ProtocolJSON::timestamp(instant.value_or(ClaudeSessionHistory::Time{}));
    if (auto entry = TranscriptEntry::make(id, isUser ? Message::Role::user : Message::Role::agent, rendered.text, createdAt,
                                           std::move(rendered.images), withPathCandidates))
        entries.push_back(std::move(*entry));
    int number = 0;
    for (const std::string& summary : rendered.toolSummaries) {
        if (auto entry = TranscriptEntry::make(id + "#" + std::to_string(++number), Message::Role::tool, summary, createdAt, {},
                                               false))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

MessageReader::Transcript ClaudeMessageReader::readTranscript(const std::string& projectsFolder, const std::string& taskId,
                                                              std::int64_t limit) {
    const std::string sessionId = sessionIdFromTaskId(ConnectorKind::claude, taskId);
    // The id becomes a file name: only the form Claude Code itself gives its sessions.
    if (!RandomID::isUUID(sessionId)) throw ConnectorError("任务 id 不合法：" + taskId);
    auto path = findTranscript(projectsFolder, sessionId);
    if (!path) throw SessionRecordMissing(std::string(notFound));
    std::vector<TranscriptEntry> entries;
    std::map<std::string, std::size_t> agentLines;
    const bool read = ClaudeFiles::forEachLine(*path, [&](std::size_t index, std::string_view line) {
        for (TranscriptEntry& entry : lineEntries(line, index, false)) {
            if (entry.message.role == Message::Role::agent) agentLines[entry.message.id] = index;
            entries.push_back(std::move(entry));
        }
    });
    if (!read) throw ConnectorError(std::string(unreadable));
    auto window = TranscriptWindow::recent(entries, limit);
    entries.clear();
    // File references are looked for only in the agent entries shown, on a second reading of their lines.
    std::map<std::size_t, std::vector<std::string>> wanted;
    for (const TranscriptEntry& entry : window.entries)
        if (auto found = agentLines.find(entry.message.id); found != agentLines.end())
            wanted[found->second].push_back(entry.message.id);
    if (!wanted.empty()) {
        std::map<std::string, TranscriptEntry> refreshed;
        ClaudeFiles::forEachLine(*path, [&](std::size_t index, std::string_view line) {
            auto found = wanted.find(index);
            if (found == wanted.end()) return;
            for (TranscriptEntry& entry : lineEntries(line, index, true))
                if (std::find(found->second.begin(), found->second.end(), entry.message.id) != found->second.end())
                    refreshed.insert_or_assign(entry.message.id, std::move(entry));
        });
        for (TranscriptEntry& entry : window.entries)
            if (auto found = refreshed.find(entry.message.id);
                found != refreshed.end() && found->second.message.role == entry.message.role)
                entry = found->second;
    }
    return Transcript{std::move(window.entries), window.hasEarlier};
}

asio::awaitable<MessageReader::Transcript> ClaudeMessageReader::transcript(std::string taskId, std::int64_t limit) {
    const std::string projects = paths_().projectsDirectory();
    auto job = [projects, taskId, limit] { return readTranscript(projects, taskId, limit); };
    co_return co_await pool_->run(std::move(job));
}

void ClaudeMessageReader::deleteTranscript(const std::string& sessionId, const std::string& projectsFolder) {
    if (!RandomID::isUUID(sessionId)) throw ConnectorError(std::string(invalidSession));
    std::error_code ec;
    const auto status = fs::status(projectsFolder, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) throw ConnectorError(std::string(unusableFolder));
    fs::directory_iterator entries(projectsFolder, ec);
    if (ec == std::errc::no_such_file_or_directory) return;
    if (ec) throw std::system_error(ec, "列出 " + projectsFolder + " 失败");
    for (const auto& entry : entries) {
        const auto entryStatus = entry.symlink_status(ec);
        if (ec) throw std::system_error(ec, "读取 " + entry.path().string() + " 失败");
        if (!fs::is_directory(entryStatus)) continue;
        const std::string candidate = PlatformPath::join(entry.path().string(), sessionId + ".jsonl");
        (void)fs::symlink_status(candidate, ec);
        if (ec == std::errc::no_such_file_or_directory) continue;
        if (ec) throw std::system_error(ec, "读取 " + candidate + " 失败");
        removeTranscriptFile(candidate, sessionId, projectsFolder);
        return;
    }
}

void ClaudeMessageReader::removeTranscriptFile(const std::string& file, const std::string& sessionId,
                                               const std::string& projectsFolder) {
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    if (ec) throw std::system_error(ec, "读取 " + file + " 失败");
    if (!fs::is_regular_file(status)) throw ConnectorError(std::string(unsafePath));
    auto realProjects = PlatformPath::realPath(projectsFolder);
    auto realFile = PlatformPath::realPath(file);
    if (!realProjects || !realFile) throw ConnectorError(std::string(unsafePath));
    auto relative = PlatformPath::relativePath(*realFile, *realProjects);
    auto parts = relative ? PlatformPath::components(*relative) : std::vector<std::string>{};
    if (parts.size() != 2 || parts[1] != sessionId + ".jsonl") throw ConnectorError(std::string(unsafePath));
    if (::unlink(realFile->c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "删除 " + *realFile + " 失败");
}

}  // namespace wendro
