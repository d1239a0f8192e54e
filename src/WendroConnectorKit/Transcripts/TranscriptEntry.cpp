#include "WendroConnectorKit/Transcripts/TranscriptEntry.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptFileRefs.hpp"

namespace wendro {

namespace {

bool isBase64Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Standard Base64 with white space (line breaks of wrapped data URLs) ignored.
std::optional<Bytes> decodeBase64(std::string_view payload) {
    std::string clean;
    clean.reserve(payload.size());
    for (char c : payload) {
        if (!isBase64Space(c)) clean += c;
    }
    return Base64::decode(clean);
}

}  // namespace

std::optional<ImageSource> ImageSource::fromBase64(std::string_view base64, std::string_view contentType) {
    const std::string type = UnicodeText::asciiLowercased(UnicodeText::trimmedOfSpacesAndTabs(contentType));
    if (!type.starts_with("image/") || type.size() <= 6) return std::nullopt;
    auto bytes = decodeBase64(base64);
    if (!bytes || bytes->empty()) return std::nullopt;
    return ImageSource::data(std::move(*bytes), type);
}

std::optional<ImageSource> ImageSource::fromDataURL(std::string_view text) {
    std::string_view s = UnicodeText::trimmed(text);
    if (s.size() < 6) return std::nullopt;
    if (UnicodeText::asciiLowercased(s.substr(0, 5)) != "data:") return std::nullopt;
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view header = s.substr(5, comma - 5);
    const std::string_view payload = s.substr(comma + 1);

    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto semi = header.find(';', start);
        parts.push_back(UnicodeText::asciiLowercased(UnicodeText::trimmedOfSpacesAndTabs(header.substr(start, semi - start))));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    bool base64 = false;
    for (std::size_t i = 1; i < parts.size(); ++i) base64 = base64 || parts[i] == "base64";
    if (!base64) return std::nullopt;
    return fromBase64(payload, parts.front());
}

std::optional<TranscriptEntry> TranscriptEntry::make(std::string id, Message::Role role, std::optional<std::string_view> text,
                                                     std::string createdAt, std::vector<ImageSource> images,
                                                     bool extractPaths) {
    const std::string_view given = text.value_or(std::string_view());
    std::string body(UnicodeText::trimmed(given));
    if (role == Message::Role::tool && UnicodeText::characterCount(body) > toolTextLimit) {
        body = std::string(UnicodeText::characterPrefix(body, toolTextLimit)) + "\u2026";
    }
    if (body.empty() && images.empty()) return std::nullopt;

    TranscriptEntry entry;
    if (role == Message::Role::agent && extractPaths) entry.pathCandidates = TranscriptFileRefs::pathCandidates(given);
    entry.message.id = std::move(id);
    entry.message.role = role;
    entry.message.text = std::move(body);
    entry.message.createdAt = std::move(createdAt);
    entry.images = std::move(images);
    return entry;
}

}  // namespace wendro
