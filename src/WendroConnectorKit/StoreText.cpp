#include "WendroConnectorKit/StoreText.hpp"

#include <memory>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

namespace wendro::storetext {
namespace {

// Length of a white-space or line-break character at the start of s, 0 when none.
std::size_t spaceAt(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && s.size() >= 2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0))
        return 2;
    if (c == 0xe1 && s.substr(0, 3) == "\xe1\x9a\x80") return 3;  // U+1680
    if (c == 0xe2 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(s[2]);
        if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (c == 0xe2 && s.substr(0, 3) == "\xe2\x81\x9f") return 3;  // U+205F
    if (c == 0xe3 && s.substr(0, 3) == "\xe3\x80\x80") return 3;  // U+3000
    return 0;
}

// Length of such a character ending at the end of s, 0 when none.
std::size_t spaceBefore(std::string_view s) {
    for (std::size_t len : {1u, 2u, 3u}) {
        if (s.size() < len) break;
        auto tail = s.substr(s.size() - len);
        if (spaceAt(tail) == len) return len;
    }
    return 0;
}

struct UTextCloser {
    void operator()(UText* t) const { utext_close(t); }
};

}  // namespace

std::string trimmed(std::string_view text) {
    while (std::size_t n = spaceAt(text)) text.remove_prefix(n);
    while (std::size_t n = spaceBefore(text)) text.remove_suffix(n);
    return std::string(text);
}

std::string withoutTrailingSlashes(std::string_view text) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {
// Byte offset after the first `limit` grapheme clusters (npos when the text has no more).
std::size_t graphemeBoundary(std::string_view text, std::size_t limit, std::size_t* count) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> ut(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        if (count) *count = text.size();
        return limit < text.size() ? limit : std::string_view::npos;
    }
    it->setText(ut.get(), status);
    std::size_t n = 0;
    int32_t pos = it->first();
    for (;;) {
        int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) break;
        if (n == limit) return static_cast<std::size_t>(pos);
        ++n;
        pos = next;
    }
    if (count) *count = n;
    return std::string_view::npos;
}
}  // namespace

std::size_t characterCount(std::string_view text) {
    std::size_t n = 0;
    graphemeBoundary(text, static_cast<std::size_t>(-1), &n);
    return n;
}

std::string prefixCharacters(std::string_view text, std::size_t limit) {
    auto cut = graphemeBoundary(text, limit, nullptr);
    return std::string(cut == std::string_view::npos ? text : text.substr(0, cut));
}

}  // namespace wendro::storetext
