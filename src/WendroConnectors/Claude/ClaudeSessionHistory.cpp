#include "WendroConnectors/Claude/ClaudeSessionHistory.hpp"

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Transport/LineSplitter.hpp"
#include "WendroConnectors/Claude/ClaudeFiles.hpp"
#include "WendroConnectors/Claude/ClaudeText.hpp"
#include "WendroConnectors/Claude/ClaudeTranscriptLines.hpp"

#include <algorithm>
#include <cctype>
#include <sys/stat.h>

namespace wendro {

std::optional<ClaudeTitleSource> claudeTitleSourceFromRawValue(int raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<ClaudeTitleSource>(raw);
}

namespace ClaudeSessionHistory {

namespace {

constexpr std::size_t scanTailStart = 65'536;
constexpr std::size_t scanSmallFileLimit = 327'680;

std::optional<JSONValue> objectLine(std::string_view raw) {
    auto line = JSONValue::tryParse(utf8Replacing(raw));
    if (!line || !line->objectValue()) return std::nullopt;
    return line;
}

std::optional<std::string> trimmedMember(const JSONValue& line, std::string_view key) {
    const std::string* text = ClaudeText::string(line, key);
    if (!text) return std::nullopt;
    std::string kept(UnicodeText::trimmed(*text));
    if (kept.empty()) return std::nullopt;
    return kept;
}

bool isSdkEntrypoint(const std::optional<std::string>& entrypoint) {
    return entrypoint && std::find(sdkEntrypoints.begin(), sdkEntrypoints.end(), *entrypoint) != sdkEntrypoints.end();
}

Time modificationTime(const struct stat& st) {
    return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

using ClaudeFiles::listFolder;

// The window of a tail look: the last `count` bytes, lines with the cut first one dropped.
struct TailLines {
    ClaudeFiles::Window window;
    std::vector<std::string_view> lines;
};

}  // namespace

std::vector<std::string_view> dataLines(std::string_view bytes, bool dropFirst, bool dropLast) {
    std::vector<std::string_view> pieces = splitAtLineFeeds(bytes);
    if (dropFirst && !pieces.empty()) pieces.erase(pieces.begin());
    if (dropLast && !pieces.empty()) pieces.pop_back();
    std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
    return pieces;
}

std::optional<std::string> jsonStringValue(std::string_view bytes, std::string_view key, bool fromEnd) {
    const std::string text = utf8Replacing(bytes);
    const std::string needle = "\"" + std::string(key) + "\":\"";
    const std::size_t at = fromEnd ? text.rfind(needle) : text.find(needle);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + needle.size();
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (text[i] == '"') {
            auto value = JSONValue::tryParse("\"" + text.substr(start, i - start) + "\"");
            const std::string* decoded = value ? value->stringValue() : nullptr;
            if (!decoded) return std::nullopt;
            return *decoded;
        }
    }
    return std::nullopt;
}

std::optional<Time> parseTimestamp(const JSONValue* value) {
    const std::string* text = value ? value->stringValue() : nullptr;
    if (!text) return std::nullopt;
    auto instant = parseInternetDateTimeWithFraction(*text);
    if (!instant) return std::nullopt;
    return Time(std::chrono::duration_cast<Time::duration>(instant->time_since_epoch()));
}

std::optional<std::string> promptText(const JSONValue& line) {
    if (ClaudeText::isTrue(line, "isMeta") || ClaudeText::isTrue(line, "isSidechain")) return std::nullopt;
    const JSONValue* message = line["message"];
    const JSONValue* content = message && message->objectValue() ? (*message)["content"] : nullptr;
    if (!content) return std::nullopt;
    std::string text;
    if (const std::string* plain = content->stringValue()) {
        text = *plain;
    } else if (const JSONValue::Array* blocks = content->arrayValue()) {
        bool first = true;
        for (const JSONValue& block : *blocks) {
            if (!block.objectValue()) return std::nullopt;
            const std::string* type = ClaudeText::string(block, "type");
            const std::string* blockText = ClaudeText::string(block, "text");
            if (!type || *type != "text" || !blockText) continue;
            if (!first) text += '\n';
            first = false;
            text += *blockText;
        }
    } else {
        return std::nullopt;
    }
    std::string kept(UnicodeText::trimmed(stripContextTags(std::move(text))));
    if (kept.empty() || kept.starts_with("<") || kept.starts_with("Caveat:")) return std::nullopt;
    return kept;
}

std::optional<Entry> scanLines(std::string_view head, std::string_view tail, Time modified, bool headIsWholeFile,
                               const std::string& sessionID) {
    std::vector<std::string_view> lines = dataLines(head, false, !headIsWholeFile);
    for (std::string_view line : dataLines(tail, true, false)) lines.push_back(line);
    std::optional<std::string> entrypoint, cwd, customTitle, aiTitle, lastPrompt, firstPrompt, lastMessage, apiError, model;
    std::optional<Time> start;
    for (std::string_view raw : lines) {
        auto line = objectLine(raw);
        if (!line) continue;
        if (!entrypoint)
            if (const std::string* value = ClaudeText::string(*line, "entrypoint")) entrypoint = *value;
        if (const std::string* value = ClaudeText::string(*line, "cwd"); value && !value->empty()) cwd = *value;
        if (!start) start = parseTimestamp((*line)["timestamp"]);
        const std::string* type = ClaudeText::string(*line, "type");
        if (!type) continue;
        if (*type == "custom-title") {
            if (auto title = trimmedMember(*line, "customTitle")) customTitle = std::move(title);
        } else if (*type == "ai-title") {
            if (auto title = trimmedMember(*line, "aiTitle")) aiTitle = std::move(title);
        } else if (*type == "last-prompt") {
            if (auto prompt = trimmedMember(*line, "lastPrompt")) lastPrompt = std::move(prompt);
        } else if (*type == "user") {
            if (!firstPrompt) firstPrompt = promptText(*line);
        } else if (*type == "assistant") {
            if (auto text = assistantLineText(*line)) {
                lastMessage = std::move(text);
                apiError.reset();
                if (ClaudeText::isTrue(*line, "isApiErrorMessage")) {
                    const std::string* error = ClaudeText::string(*line, "error");
                    apiError = error ? *error : std::string();
                }
            }
            if (const JSONValue* message = (*line)["message"]; message && message->objectValue())
                if (const std::string* id = ClaudeText::string(*message, "model"); id && modelFamily(*id)) model = *id;
        }
    }
    if (!entrypoint) entrypoint = jsonStringValue(head, "entrypoint", false);
    if (!entrypoint) entrypoint = jsonStringValue(tail, "entrypoint", false);
    if (!cwd) cwd = jsonStringValue(tail, "cwd", true);
    if (!cwd) cwd = jsonStringValue(head, "cwd", true);
    if (isSdkEntrypoint(entrypoint) || !cwd || cwd->empty()) return std::nullopt;

    // A name this host gave a phone session is no title the user chose: the prompt stays the title.
    if (customTitle && ClaudeText::isHostSessionName(*customTitle, firstPrompt.value_or(""))) customTitle.reset();

    Entry entry;
    entry.sessionID = sessionID;
    entry.projectPath = *cwd;
    if (customTitle) {
        entry.title = customTitle;
        entry.titleSource = ClaudeTitleSource::named;
    } else if (aiTitle) {
        entry.title = aiTitle;
        entry.titleSource = ClaudeTitleSource::generated;
    } else if (firstPrompt || lastPrompt) {
        entry.title = firstPrompt ? firstPrompt : lastPrompt;
        entry.titleSource = ClaudeTitleSource::prompt;
    }
    if (entry.title) entry.title = ClaudeText::prefix(*entry.title, titleLimit);
    if (lastMessage) entry.lastMessage = ClaudeText::prefix(*lastMessage, ClaudeTranscript::lastMessageLimit);
    entry.apiError = apiError;
    entry.model = model;
    entry.updatedAt = modified;
    entry.startedAt = start && *start <= modified ? *start : modified;
    return entry;
}

std::optional<Entry> scanFile(const std::string& file, std::uint64_t size, Time modified) {
    std::string name = file.substr(file.rfind('/') + 1);
    if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
    if (name.empty()) return std::nullopt;
    auto head = ClaudeFiles::range(file, 0, headBytes);
    if (!head || head->empty()) return std::nullopt;
    if (isSdkEntrypoint(jsonStringValue(*head, "entrypoint", false))) return std::nullopt;
    std::string tail;
    if (size >= headBytes + 1) {
        const std::uint64_t offset = size <= scanSmallFileLimit ? scanTailStart : size - tailBytes;
        tail = ClaudeFiles::range(file, offset, size - offset).value_or("");
    }
    return scanLines(*head, tail, modified, size < headBytes + 1, name);
}

std::vector<Entry> scan(const std::string& projectsFolder, int limit, Time now, std::chrono::seconds maxAge) {
    std::vector<Entry> entries;
    if (limit <= 0) return entries;
    const Time cutoff = now - maxAge;
    auto folders = listFolder(projectsFolder);
    if (!folders) return entries;
    struct Candidate {
        std::string path;
        std::uint64_t size;
        Time modified;
    };
    std::vector<Candidate> candidates;
    for (const std::string& folder : *folders) {
        const std::string folderPath = projectsFolder + "/" + folder;
        auto names = listFolder(folderPath);
        if (!names) continue;
        for (const std::string& name : *names) {
            if (!name.ends_with(".jsonl")) continue;
            const std::string path = folderPath + "/" + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const Time modified = modificationTime(st);
            if (modified < cutoff) continue;
            candidates.push_back({path, static_cast<std::uint64_t>(st.st_size), modified});
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    for (const Candidate& candidate : candidates) {
        if (entries.size() >= static_cast<std::size_t>(limit)) break;
        if (auto entry = scanFile(candidate.path, candidate.size, candidate.modified)) entries.push_back(std::move(*entry));
    }
    return entries;
}

namespace {

std::optional<TailLines> tailLines(const std::string& path, std::uint64_t count) {
    auto window = ClaudeFiles::tail(path, count);
    if (!window) return std::nullopt;
    TailLines result{std::move(*window), {}};
    result.lines = dataLines(result.window.bytes, result.window.fileSize > count, false);
    return result;
}

}  // namespace

std::optional<TurnEnding> turnEnding(const std::string& path) {
    auto tail = tailLines(path, headBytes);
    if (!tail) return std::nullopt;
    for (auto it = tail->lines.rbegin(); it != tail->lines.rend(); ++it) {
        auto line = objectLine(*it);
        const std::string* type = line ? ClaudeText::string(*line, "type") : nullptr;
        if (!type) continue;
        if (*type == "assistant") return std::nullopt;
        if (*type == "user") {
            if (!isInterruptMarkerLine(*line)) return std::nullopt;
            auto at = parseTimestamp((*line)["timestamp"]);
            if (!at) return std::nullopt;
            return TurnEnding{TurnEnding::Kind::interrupted, *at};
        }
        if (const std::string* subtype = ClaudeText::string(*line, "subtype");
            *type == "system" && subtype && *subtype == "stop_hook_summary") {
            auto at = parseTimestamp((*line)["timestamp"]);
            if (!at) return std::nullopt;
            return TurnEnding{TurnEnding::Kind::completed, *at};
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, ClaudeTitleSource>> tailTitle(const std::string& path) {
    auto tail = tailLines(path, tailBytes);
    if (!tail) return std::nullopt;
    std::optional<std::string> custom, ai;
    for (std::string_view raw : tail->lines) {
        if (raw.find("\"custom-title\"") == std::string_view::npos && raw.find("\"ai-title\"") == std::string_view::npos)
            continue;
        auto line = objectLine(raw);
        const std::string* type = line ? ClaudeText::string(*line, "type") : nullptr;
        if (!type) continue;
        if (*type == "custom-title") {
            if (auto title = trimmedMember(*line, "customTitle")) custom = std::move(title);
        } else if (*type == "ai-title") {
            if (auto title = trimmedMember(*line, "aiTitle")) ai = std::move(title);
        }
    }
    if (custom) return std::pair{ClaudeText::prefix(*custom, titleLimit), ClaudeTitleSource::named};
    if (ai) return std::pair{ClaudeText::prefix(*ai, titleLimit), ClaudeTitleSource::generated};
    return std::nullopt;
}

bool hasToolResult(const std::string& toolUseID, const std::string& path) {
    if (toolUseID.empty()) return false;
    auto tail = tailLines(path, tailBytes);
    if (!tail) return false;
    for (std::string_view raw : tail->lines) {
        if (raw.find(toolUseID) == std::string_view::npos) continue;
        auto line = objectLine(raw);
        const std::string* type = line ? ClaudeText::string(*line, "type") : nullptr;
        if (!type || *type != "user") continue;
        const JSONValue* message = (*line)["message"];
        const JSONValue* content = message && message->objectValue() ? (*message)["content"] : nullptr;
        const JSONValue::Array* blocks = content ? content->arrayValue() : nullptr;
        if (!blocks) continue;
        for (const JSONValue& block : *blocks) {
            if (!block.objectValue()) continue;
            const std::string* blockType = ClaudeText::string(block, "type");
            const std::string* id = ClaudeText::string(block, "tool_use_id");
            if (blockType && *blockType == "tool_result" && id && *id == toolUseID) return true;
        }
    }
    return false;
}

std::optional<std::string> lastModel(const std::string& path, std::uint64_t bytes) {
    auto window = ClaudeFiles::tail(path, bytes);
    if (!window) return std::nullopt;
    const std::string text = utf8Replacing(window->bytes);
    static constexpr std::string_view needle = "\"model\":\"";
    std::size_t before = text.size();
    while (before > 0) {
        const std::size_t at = text.rfind(needle, before - 1);
        if (at == std::string::npos) break;
        const std::size_t start = at + needle.size();
        const std::size_t end = text.find('"', start);
        if (end != std::string::npos) {
            std::string candidate = text.substr(start, end - start);
            if (modelFamily(candidate)) return candidate;
        }
        before = at;
    }
    return std::nullopt;
}

std::optional<ModelMatch> modelFamily(std::string_view modelID) {
    std::string id = UnicodeText::asciiLowercased(modelID);
    if (!id.starts_with("claude-")) return std::nullopt;
    if (auto cut = id.find_first_of("[@"); cut != std::string::npos) id.erase(cut);
    std::vector<std::string> parts;
    std::size_t start = std::string_view("claude-").size();
    for (;;) {
        const std::size_t dash = id.find('-', start);
        std::string part = id.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
        if (!part.empty()) parts.push_back(std::move(part));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    std::optional<std::string> family;
    std::vector<int> version;
    for (const std::string& part : parts) {
        if (!family)
            for (const ClaudeModelFamily& known : modelFamilies)
                if (part == known.id) family = part;
        if (part.size() <= 2 && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            version.push_back(std::stoi(part));
    }
    if (!family) return std::nullopt;
    ModelMatch match{*family, std::nullopt};
    if (!version.empty()) match.version = std::move(version);
    return match;
}

std::optional<ModelOption> option(std::string_view id, const std::vector<ModelOption>& options) {
    for (const ModelOption& candidate : options)
        if (candidate.id == id) return candidate;
    return std::nullopt;
}

std::optional<std::vector<std::string>> parseEffortLevels(std::string_view helpText) {
    const std::vector<std::string_view> lines = splitAtLineFeeds(helpText);
    std::size_t first = 0;
    while (first < lines.size() && lines[first].find("--effort <level>") == std::string_view::npos) ++first;
    if (first == lines.size()) return std::nullopt;
    std::string entry(lines[first]);
    for (std::size_t i = first + 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty() || !std::isspace(static_cast<unsigned char>(line.front()))) break;
        std::string_view kept = UnicodeText::trimmedOfSpacesAndTabs(line);
        if (kept.empty() || kept.front() == '-') break;
        entry += ' ';
        entry += kept;
    }
    const std::size_t open = entry.rfind('('), close = entry.rfind(')');
    if (open == std::string::npos || close == std::string::npos || open > close) return std::nullopt;
    std::vector<std::string> levels;
    std::string_view list = std::string_view(entry).substr(open + 1, close - open - 1);
    for (std::size_t from = 0;;) {
        const std::size_t comma = list.find(',', from);
        std::string_view part = list.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
        if (!part.empty()) {
            std::string level(UnicodeText::trimmedOfSpacesAndTabs(part));
            if (!isValidEffort(level) || std::find(levels.begin(), levels.end(), level) != levels.end()) return std::nullopt;
            levels.push_back(std::move(level));
        }
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    if (levels.empty()) return std::nullopt;
    if (levels.size() > maxEffortLevels) levels.resize(maxEffortLevels);
    return levels;
}

}  // namespace ClaudeSessionHistory

}  // namespace wendro
