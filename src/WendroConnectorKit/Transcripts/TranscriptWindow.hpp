#pragma once

// How much of a long transcript goes to the phone.

#include "WendroConnectorKit/Transcripts/TranscriptEntry.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct TranscriptWindow {
    static constexpr std::int64_t maxNonToolEntries = 40;
    static constexpr std::size_t maxToolEntries = 160;

    struct Result {
        std::vector<TranscriptEntry> entries;
        bool hasEarlier = false;
    };
    struct Messages {
        std::vector<Message> messages;
        bool hasEarlier = false;
    };

    // The newest `limit` (1 to 40) user and agent entries with the tool
    // entries among and after them, at most 160 of those (the newest).
    static Result recent(const std::vector<TranscriptEntry>& entries, std::int64_t limit);
    static bool hasEarlier(const std::vector<TranscriptEntry>& entries, std::int64_t limit);
    // The window as plain messages.
    static Messages messages(const Result& window);

    // Trimmed; longer than limit characters: the first limit and "…".
    static std::string clip(std::string_view text, std::size_t limit);

    // Agent entries for which text() gives a text get their candidates from it.
    static std::vector<TranscriptEntry> refreshPathCandidates(
        std::vector<TranscriptEntry> entries, const std::function<std::optional<std::string>(const TranscriptEntry&)>& text);

    static std::int64_t effectiveLimit(std::int64_t limit);
};

}  // namespace wendro
