#include "WendroConnectorKit/Transcripts/TranscriptWindow.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptFileRefs.hpp"

#include <algorithm>

namespace wendro {

std::int64_t TranscriptWindow::effectiveLimit(std::int64_t limit) {
    return std::clamp<std::int64_t>(limit, 1, maxNonToolEntries);
}

namespace {

// The index where the window starts, and whether entries before it exist.
std::pair<std::size_t, bool> windowStart(const std::vector<TranscriptEntry>& entries, std::int64_t limit) {
    const std::int64_t n = TranscriptWindow::effectiveLimit(limit);
    std::int64_t counted = 0;
    for (std::size_t i = entries.size(); i-- > 0;) {
        if (entries[i].message.role == Message::Role::tool) continue;
        if (counted == n) return {i + 1, true};
        ++counted;
    }
    return {0, false};
}

}  // namespace

TranscriptWindow::Result TranscriptWindow::recent(const std::vector<TranscriptEntry>& entries, std::int64_t limit) {
    auto [start, earlier] = windowStart(entries, limit);
    std::size_t tools = 0;
    for (std::size_t i = start; i < entries.size(); ++i) tools += entries[i].message.role == Message::Role::tool;
    std::size_t dropTools = tools > maxToolEntries ? tools - maxToolEntries : 0;

    Result result;
    result.hasEarlier = earlier;
    result.entries.reserve(entries.size() - start - dropTools);
    for (std::size_t i = start; i < entries.size(); ++i) {
        if (dropTools > 0 && entries[i].message.role == Message::Role::tool) {
            --dropTools;
            continue;
        }
        result.entries.push_back(entries[i]);
    }
    return result;
}

bool TranscriptWindow::hasEarlier(const std::vector<TranscriptEntry>& entries, std::int64_t limit) {
    return windowStart(entries, limit).second;
}

TranscriptWindow::Messages TranscriptWindow::messages(const Result& window) {
    Messages out;
    out.hasEarlier = window.hasEarlier;
    out.messages.reserve(window.entries.size());
    for (const auto& e : window.entries) out.messages.push_back(e.message);
    return out;
}

std::string TranscriptWindow::clip(std::string_view text, std::size_t limit) {
    std::string_view t = UnicodeText::trimmed(text);
    if (UnicodeText::characterCount(t) <= limit) return std::string(t);
    return std::string(UnicodeText::characterPrefix(t, limit)) + "\u2026";
}

std::vector<TranscriptEntry> TranscriptWindow::refreshPathCandidates(
    std::vector<TranscriptEntry> entries, const std::function<std::optional<std::string>(const TranscriptEntry&)>& text) {
    for (auto& entry : entries) {
        if (entry.message.role != Message::Role::agent) continue;
        if (auto t = text(entry)) entry.pathCandidates = TranscriptFileRefs::pathCandidates(*t);
    }
    return entries;
}

}  // namespace wendro
