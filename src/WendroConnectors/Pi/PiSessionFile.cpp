#include "WendroConnectors/Pi/PiSessionFile.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"
#include "WendroConnectorKit/Transport/LineSplitter.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

namespace wendro {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> stringMember(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    const std::string* text = value ? value->stringValue() : nullptr;
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

const std::string* nonEmptyString(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    const std::string* text = value ? value->stringValue() : nullptr;
    return text && !text->empty() ? text : nullptr;
}

PiMessage::Role roleOf(const std::string& text) {
    if (text == "user") return PiMessage::Role::user;
    if (text == "assistant") return PiMessage::Role::assistant;
    if (text == "toolResult") return PiMessage::Role::toolResult;
    if (text == "bashExecution") return PiMessage::Role::bashExecution;
    return PiMessage::Role::other;
}

std::string_view firstLine(std::string_view bytes) {
    const std::size_t newline = bytes.find('\n');
    return newline == std::string_view::npos ? bytes : bytes.substr(0, newline);
}

}  // namespace

// --- messages ---

std::string PiMessage::toolCallSummary(std::string_view name, const JSONValue* arguments) {
    std::optional<JSONValue> parsed;
    const JSONValue* object = nullptr;
    if (arguments && arguments->objectValue()) {
        object = arguments;
    } else if (const std::string* text = arguments ? arguments->stringValue() : nullptr) {
        parsed = JSONValue::tryParse(*text);
        if (parsed && parsed->objectValue()) object = &*parsed;
    }
    std::string line(name);
    if (!object) return line;
    if (const std::string* command = nonEmptyString(*object, "command"))
        return line + ": " + UnicodeText::collapsedWhiteSpace(*command);
    for (std::string_view key : {"path", "file_path", "filePath", "pattern", "query", "url"})
        if (const std::string* value = nonEmptyString(*object, key))
            return line + " " + UnicodeText::collapsedWhiteSpace(*value);
    return line;
}

std::optional<PiMessage> PiMessage::parse(const JSONValue& object) {
    const JSONValue* roleValue = object["role"];
    const std::string* roleText = roleValue ? roleValue->stringValue() : nullptr;
    if (!roleText) return std::nullopt;
    PiMessage message;
    message.role = roleOf(*roleText);
    message.stopReason = stringMember(object, "stopReason");
    message.command = stringMember(object, "command");
    message.timestamp = PiSessionFile::parseTimestamp(object["timestamp"]);

    std::vector<std::string> texts;
    const JSONValue* content = object["content"];
    if (const std::string* text = content ? content->stringValue() : nullptr) {
        texts.push_back(*text);
    } else if (const JSONValue::Array* blocks = content ? content->arrayValue() : nullptr) {
        const bool allObjects = std::all_of(blocks->begin(), blocks->end(),
                                            [](const JSONValue& block) { return block.objectValue() != nullptr; });
        if (allObjects) {
            for (const JSONValue& block : *blocks) {
                const auto type = stringMember(block, "type");
                if (type == "text") {
                    if (auto part = stringMember(block, "text")) texts.push_back(std::move(*part));
                } else if (type == "toolCall") {
                    if (const std::string* name = nonEmptyString(block, "name"))
                        message.toolCalls.push_back(toolCallSummary(*name, block["arguments"]));
                } else if (type == "image") {
                    auto data = stringMember(block, "data");
                    auto mimeType = stringMember(block, "mimeType");
                    if (data && mimeType) message.imageBlocks.push_back({std::move(*data), std::move(*mimeType)});
                }
            }
        }
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) message.text += '\n';
        message.text += texts[i];
    }
    if (message.role != Role::assistant) message.toolCalls.clear();
    if (message.role != Role::user) message.imageBlocks.clear();
    return message;
}

// --- files ---

std::optional<PiTime> PiSessionFile::parseTimestamp(const JSONValue* value) {
    if (!value) return std::nullopt;
    if (const std::string* text = value->stringValue()) {
        if (auto withFraction = parseInternetDateTimeWithFraction(*text))
            return std::chrono::time_point_cast<PiTime::duration>(*withFraction);
        if (auto whole = parseInternetDateTime(*text)) return std::chrono::time_point_cast<PiTime::duration>(*whole);
        return std::nullopt;
    }
    if (value->kind() != JSONValue::Kind::integer && value->kind() != JSONValue::Kind::number) return std::nullopt;
    double number = *value->doubleValue();
    if (!std::isfinite(number) || !(number > 0)) return std::nullopt;
    if (number > 100'000'000'000.0) number /= 1000;
    return systemTimeFromSeconds(number);
}

std::optional<PiSessionFile::Header> PiSessionFile::Header::parse(std::string_view line) {
    auto value = JSONValue::tryParse(line);
    if (!value || !value->objectValue()) return std::nullopt;
    if (stringMember(*value, "type") != "session") return std::nullopt;
    const std::string* id = nonEmptyString(*value, "id");
    const std::string* cwd = nonEmptyString(*value, "cwd");
    if (!id || !cwd) return std::nullopt;
    return Header{*id, *cwd, parseTimestamp((*value)["timestamp"])};
}

PiSessionFile::Entry PiSessionFile::Entry::parse(const JSONValue& object) {
    Entry entry;
    entry.id = stringMember(object, "id");
    entry.parentId = stringMember(object, "parentId");
    entry.timestamp = parseTimestamp(object["timestamp"]);
    const auto type = stringMember(object, "type");
    if (type == "message") {
        const JSONValue* message = object["message"];
        if (message && message->objectValue())
            if (auto parsed = PiMessage::parse(*message)) entry.kind = std::move(*parsed);
    } else if (type == "session_info") {
        entry.kind = SessionInfo{stringMember(object, "name")};
    }
    return entry;
}

std::optional<PiSessionFile> PiSessionFile::parse(std::string_view bytes) {
    std::optional<PiSessionFile> file;
    for (const std::string_view piece : splitAtLineFeeds(bytes)) {
        if (piece.empty()) continue;
        if (!file) {
            auto header = Header::parse(piece);
            if (!header) return std::nullopt;
            file.emplace(PiSessionFile{std::move(*header), {}});
            continue;
        }
        auto value = JSONValue::tryParse(piece);
        if (value && value->objectValue()) file->entries.push_back(Entry::parse(*value));
    }
    return file;
}

std::optional<PiSessionFile::Header> PiSessionFile::readHeader(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string buffer;
    char chunk[4096];
    while (buffer.find('\n') == std::string::npos && buffer.size() < headerReadLimit) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Header::parse(firstLine(buffer));
}

std::optional<std::string> PiSessionFile::fileURL(std::string_view sessionID, const std::string& sessionsDirectory) {
    if (sessionID.empty() || sessionID.find('/') != std::string_view::npos) return std::nullopt;
    const std::string suffix = "_" + std::string(sessionID) + ".jsonl";
    std::error_code error;
    fs::directory_iterator folders(sessionsDirectory, error);
    if (error) return std::nullopt;
    for (const fs::directory_entry& folder : folders) {
        std::error_code inner;
        fs::directory_iterator names(folder.path(), inner);
        if (inner) continue;
        for (const fs::directory_entry& item : names)
            if (item.path().filename().string().ends_with(suffix)) return item.path().string();
    }
    return std::nullopt;
}

std::vector<PiSessionFile::Entry> PiSessionFile::activeBranch(const std::vector<Entry>& entries) {
    const auto leaf = std::find_if(entries.rbegin(), entries.rend(), [](const Entry& e) { return e.id.has_value(); });
    if (leaf == entries.rend()) return entries;
    std::map<std::string, const Entry*, std::less<>> index;
    for (const Entry& entry : entries)
        if (entry.id) index.insert_or_assign(*entry.id, &entry);
    std::vector<Entry> chain{*leaf};
    std::set<std::string, std::less<>> seen{*leaf->id};
    const Entry* current = &*leaf;
    while (current->parentId) {
        const std::string& parent = *current->parentId;
        if (seen.count(parent)) break;
        auto found = index.find(parent);
        if (found == index.end()) break;
        seen.insert(parent);
        chain.push_back(*found->second);
        current = found->second;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// --- summaries ---

PiSessionSummary::PiSessionSummary(const PiSessionFile& file) : sessionID(file.header.id), cwd(file.header.cwd) {
    std::vector<PiMessage> messages;
    for (const auto& entry : PiSessionFile::activeBranch(file.entries))
        if (const PiMessage* message = entry.message()) messages.push_back(*message);

    std::optional<std::string> name;
    for (auto entry = file.entries.rbegin(); entry != file.entries.rend() && !name; ++entry)
        if (const auto* info = std::get_if<PiSessionFile::Entry::SessionInfo>(&entry->kind); info && info->name) {
            std::string collapsed = UnicodeText::collapsedWhiteSpace(*info->name);
            if (!collapsed.empty()) name = std::move(collapsed);
        }
    std::optional<std::string> firstPrompt;
    for (const PiMessage& message : messages) {
        if (message.role != PiMessage::Role::user) continue;
        std::string collapsed = UnicodeText::collapsedWhiteSpace(message.text);
        if (!collapsed.empty()) {
            firstPrompt = std::move(collapsed);
            break;
        }
    }
    if (name || firstPrompt) title = SessionFormatting::clipped(name ? *name : *firstPrompt, SessionFormatting::shortTextLimit);

    for (auto message = messages.rbegin(); message != messages.rend(); ++message)
        if (message->role == PiMessage::Role::assistant && !UnicodeText::trimmed(message->text).empty()) {
            lastAssistantText = SessionFormatting::clipped(message->text, SessionFormatting::mediumTextLimit);
            break;
        }

    for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
        if (message->role == PiMessage::Role::bashExecution || message->role == PiMessage::Role::other) continue;
        tail = Tail::open;
        if (message->role == PiMessage::Role::assistant) {
            const auto& reason = message->stopReason;
            if (reason == "stop" || reason == "length") tail = Tail::completed;
            else if (reason == "error") tail = Tail::failed;
            else if (reason == "aborted") tail = Tail::aborted;
        }
        break;
    }

    startedAt = file.header.timestamp;
    if (!startedAt)
        for (const auto& entry : file.entries)
            if (entry.timestamp) {
                startedAt = entry.timestamp;
                break;
            }
    for (auto entry = file.entries.rbegin(); entry != file.entries.rend(); ++entry) {
        if (entry->timestamp) {
            lastActivity = entry->timestamp;
            break;
        }
        if (const PiMessage* message = entry->message(); message && message->timestamp) {
            lastActivity = message->timestamp;
            break;
        }
    }
}

// --- listing ---

std::vector<PiSessionReader::FileInfo> PiSessionReader::recentFiles() const {
    const std::string folder = paths_.sessionsDirectory();
    std::error_code error;
    if (!fs::is_directory(folder, error)) throw SessionSourceUnavailable("未找到 Pi 会话目录：" + folder);
    const PiTime cutoff = now_() - SessionFormatting::recentWindow;
    std::vector<FileInfo> files;
    // Pi keeps one subfolder per working folder; the files are one level down, never deeper,
    // which is also as far as the lookup by session id goes.
    fs::directory_iterator subfolders(folder, error);
    if (error) return files;
    for (auto subfolder = fs::begin(subfolders); subfolder != fs::end(subfolders); subfolder.increment(error)) {
        if (error) break;
        std::error_code inner;
        fs::directory_iterator items(subfolder->path(), inner);
        if (inner) continue;  // a plain file, an unreadable folder
        for (auto item = fs::begin(items); item != fs::end(items); item.increment(inner)) {
            if (inner) break;
            std::error_code itemError;
            if (item->path().extension() != ".jsonl" || !item->is_regular_file(itemError) || itemError) continue;
            const auto written = item->last_write_time(itemError);
            if (itemError) continue;
            const PiTime modifiedAt = std::chrono::time_point_cast<PiTime::duration>(std::chrono::file_clock::to_sys(written));
            if (modifiedAt < cutoff) continue;
            const auto size = item->file_size(itemError);
            files.push_back({item->path().string(), modifiedAt, itemError ? 0 : static_cast<std::int64_t>(size)});
        }
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const FileInfo& a, const FileInfo& b) { return a.modifiedAt > b.modifiedAt; });
    if (files.size() > maxFiles) files.resize(maxFiles);
    return files;
}

}  // namespace wendro
