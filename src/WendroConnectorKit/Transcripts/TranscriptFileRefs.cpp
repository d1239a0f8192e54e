#include "WendroConnectorKit/Transcripts/TranscriptFileRefs.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/MediaType.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sys/stat.h>

namespace wendro {

namespace {

struct Patterns {
    std::unique_ptr<icu::RegexPattern> markdownLink, inlineCode, bareToken, scheme;
};

std::unique_ptr<icu::RegexPattern> compile(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> p(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    if (U_FAILURE(status)) std::abort();  // a fixed pattern of ours; cannot fail at run time
    return p;
}

// Compiled once; RegexPattern is safe to share, each use makes its own matcher.
const Patterns& patterns() {
    static const Patterns p{
        compile(R"re(\]\(\s*(?:<([^<>\n]+)>|([^\s()<>]+))(?:\s+(?:"[^"\n]*"|'[^'\n]*'))?\s*\))re"),
        compile(R"re(`([^`\n]+)`)re"),
        compile(R"re([^\s"'`<>()\[\]{}|,;*“”‘’…\u3000-\u303F\uFF00-\uFFEF\p{Han}\p{Hiragana}\p{Katakana}\p{Hangul}]+)re"),
        compile(R"re(^[A-Za-z][A-Za-z0-9+.\-]*:)re"),
    };
    return p;
}

std::string toUTF8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

bool isMediaExtension(std::string_view extension) {
    const std::string lower = UnicodeText::asciiLowercased(extension);
    return std::find(TranscriptFileRefs::mediaExtensions.begin(), TranscriptFileRefs::mediaExtensions.end(), lower) !=
           TranscriptFileRefs::mediaExtensions.end();
}

// The last component of a path, ignoring trailing and repeated "/".
std::string_view lastComponent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of a name; a "." that begins the name starts none.
std::optional<std::string_view> extensionOf(std::string_view name, std::string_view* stem = nullptr) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    if (stem != nullptr) *stem = name.substr(0, dot);
    return name.substr(dot + 1);
}

bool containsLineBreak(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
        if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\x85') return true;
        if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) return true;
    }
    return false;
}

std::optional<std::string> accept(std::string_view raw) {
    std::string_view text = UnicodeText::trimmedOfSpacesAndTabs(raw);
    if (text.empty() || UnicodeText::characterCount(text) > TranscriptFileRefs::maxCandidateLength) return std::nullopt;
    if (containsLineBreak(text)) return std::nullopt;
    if (text.find("://") != std::string_view::npos) return std::nullopt;
    {
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
        std::unique_ptr<icu::RegexMatcher> m(patterns().scheme->matcher(u, status));
        if (U_FAILURE(status) || m->find(status)) return std::nullopt;
    }
    std::string_view stem;
    auto extension = extensionOf(lastComponent(text), &stem);
    if (!extension || stem.empty() || !isMediaExtension(*extension)) return std::nullopt;
    return std::string(text);
}

struct Range {
    int32_t start, end;
};

bool overlaps(const std::vector<Range>& covered, int32_t start, int32_t end) {
    for (const auto& r : covered) {
        if (start < r.end && r.start < end) return true;
    }
    return false;
}

bool hasWhiteSpace(std::string_view s) {
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        if (u_isUWhiteSpace(c)) return true;
        i += U16_LENGTH(c);
    }
    return false;
}

}  // namespace

std::vector<std::string> TranscriptFileRefs::pathCandidates(std::string_view text) {
    if (text.empty()) return {};
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    const Patterns& p = patterns();
    std::vector<Range> covered;
    std::vector<std::pair<int32_t, std::string>> found;

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> links(p.markdownLink->matcher(u, status));
    while (U_SUCCESS(status) && links->find(status)) {
        const int32_t start = links->start(status), end = links->end(status);
        covered.push_back({start, end});
        int group = links->start(1, status) >= 0 ? 1 : 2;
        if (auto c = accept(toUTF8(links->group(group, status)))) found.emplace_back(start, std::move(*c));
    }

    status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> code(p.inlineCode->matcher(u, status));
    std::vector<Range> codeCovered;
    while (U_SUCCESS(status) && code->find(status)) {
        const int32_t start = code->start(status), end = code->end(status);
        if (overlaps(covered, start, end)) continue;
        if (auto c = accept(toUTF8(code->group(1, status)))) {
            if (!hasWhiteSpace(*c)) codeCovered.push_back({start, end});
            found.emplace_back(start, std::move(*c));
        }
    }
    covered.insert(covered.end(), codeCovered.begin(), codeCovered.end());

    status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> tokens(p.bareToken->matcher(u, status));
    while (U_SUCCESS(status) && tokens->find(status)) {
        const int32_t start = tokens->start(status), end = tokens->end(status);
        if (overlaps(covered, start, end)) continue;
        std::string token = toUTF8(tokens->group(status));
        while (!token.empty() && (token.back() == '.' || token.back() == ':' || token.back() == '!' || token.back() == '?'))
            token.pop_back();
        if (auto c = accept(token)) found.emplace_back(start, std::move(*c));
    }

    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto& [start, candidate] : found) {
        if (out.size() == maxCandidates) break;
        if (seen.insert(candidate).second) out.push_back(std::move(candidate));
    }
    return out;
}

bool TranscriptFileRefs::isAllowedFolder(std::string_view path, std::string_view homeFolder) {
    if (!PlatformPath::isAbsolute(path) || path == "/") return false;
    auto refuses = [&](std::string_view entry) {
        if (path == entry) return true;
        return entry.size() > path.size() + 1 && entry.substr(0, path.size()) == path && entry[path.size()] == '/';
    };
    for (auto root : systemRoots) {
        if (refuses(root)) return false;
    }
    return !refuses(homeFolder);
}

std::optional<std::string> TranscriptFileRefs::canonicalFolder(std::string_view folder) {
    std::string_view trimmed = UnicodeText::trimmed(folder);
    if (!PlatformPath::isAbsolute(trimmed)) return std::nullopt;
    auto resolved = PlatformPath::realPath(trimmed);
    if (!resolved) return std::nullopt;
    const std::string homeFolder = PlatformPath::homeDirectory();
    const std::string realHome = PlatformPath::realPath(homeFolder).value_or(homeFolder);
    if (!isAllowedFolder(*resolved, realHome) || !PlatformPath::isDirectory(*resolved)) return std::nullopt;
    return resolved;
}

std::optional<std::string> TranscriptFileRefs::resolveCandidate(std::string_view candidate, std::string_view canonicalFolder) {
    std::string_view text = UnicodeText::trimmed(candidate);
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string full;
    if (text.starts_with("~/")) {
        full = PlatformPath::expandingTilde(text);
    } else if (text.starts_with("~")) {
        return std::nullopt;
    } else if (PlatformPath::isAbsolute(text)) {
        full = std::string(text);
    } else {
        full = PlatformPath::join(canonicalFolder, text);
    }
    auto resolved = PlatformPath::realPath(full);
    if (!resolved) return std::nullopt;
    auto below = PlatformPath::relativePath(*resolved, canonicalFolder);
    if (!below) return std::nullopt;
    for (const auto& part : PlatformPath::components(*below)) {
        if (part.starts_with(".")) return std::nullopt;
    }
    auto extension = extensionOf(lastComponent(*resolved));
    if (!extension || !isMediaExtension(*extension)) return std::nullopt;
    if (!regularFileSize(*resolved)) return std::nullopt;
    return resolved;
}

std::optional<std::string> TranscriptFileRefs::resolveFile(std::string_view candidate, std::string_view folder) {
    auto canonical = canonicalFolder(folder);
    if (!canonical) return std::nullopt;
    return resolveCandidate(candidate, *canonical);
}

std::optional<std::int64_t> TranscriptFileRefs::regularFileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

std::vector<MessageFileRef> TranscriptFileRefs::resolve(const std::vector<std::string>& candidates, std::string_view folder) {
    if (candidates.empty()) return {};
    auto canonical = canonicalFolder(folder);
    if (!canonical) return {};
    std::vector<MessageFileRef> refs;
    std::set<std::string> seen;
    for (const auto& candidate : candidates) {
        if (refs.size() == maxRefs) break;
        auto path = resolveCandidate(candidate, *canonical);
        if (!path || !seen.insert(*path).second) continue;
        auto size = regularFileSize(*path);
        if (!size) continue;
        MessageFileRef ref;
        ref.name = std::string(lastComponent(*path));
        const std::string_view extension = extensionOf(ref.name).value_or("");
        ref.contentType = extension.empty() ? std::string(MediaType::fallback) : MediaType::contentType(extension);
        ref.size = *size;
        ref.path = std::move(*path);
        refs.push_back(std::move(ref));
    }
    return refs;
}

}  // namespace wendro
