#include "WendroProtocol/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace wendro::UnicodeText {

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Creating a break iterator loads rule data; keep one per thread.
icu::BreakIterator* characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) created.reset();
        return created;
    }();
    return iterator.get();
}

// Calls `onBoundary(byteOffset)` for each character boundary after the start until it returns false.
template <class F>
void forEachBoundary(std::string_view text, F onBoundary) {
    icu::BreakIterator* breaks = characterBreaks();
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (!breaks || U_FAILURE(status)) {
        // Without ICU data fall back to code points, which is never longer than the truth.
        int32_t i = 0;
        const auto size = static_cast<int32_t>(text.size());
        while (i < size) {
            UChar32 c;
            U8_NEXT(text.data(), i, size, c);
            if (!onBoundary(static_cast<std::size_t>(i))) break;
        }
        utext_close(utext);
        return;
    }
    breaks->setText(utext, status);
    for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) {
        if (!onBoundary(static_cast<std::size_t>(at))) break;
    }
    // Detach the text before closing it.
    breaks->setText(icu::UnicodeString());
    utext_close(utext);
}

std::size_t columnsOf(UChar32 c) {
    if (c < 0x80) return c >= 0x20 && c != 0x7F ? 1 : 0;
    const auto category = u_charType(c);
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
    const auto width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

bool isTrimmed(UChar32 c) {
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::string normalized(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // fromUTF8 reads ill-formed bytes as U+FFFD.
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (U_FAILURE(status)) {
        std::string out;
        return source.toUTF8String(out);
    }
    icu::UnicodeString result = nfc->normalize(source, status);
    std::string out;
    (U_FAILURE(status) ? source : result).toUTF8String(out);
    return out;
}

bool equals(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isASCII(a) && isASCII(b)) return false;
    return normalized(a) == normalized(b);
}

namespace {

// One per thread: a collator is not to be shared between threads.
icu::Collator* localizedCollator() {
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The C/POSIX locale's tailoring orders capitals apart from small letters; use the root order there.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
        made->setStrength(icu::Collator::SECONDARY);
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return made;
    }();
    return collator.get();
}

}  // namespace

int compareLocalized(std::string_view a, std::string_view b) {
    if (auto* collator = localizedCollator()) {
        UErrorCode status = U_ZERO_ERROR;
        auto order = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                           icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
        if (U_SUCCESS(status)) return order == UCOL_LESS ? -1 : order == UCOL_GREATER ? 1 : 0;
    }
    return a < b ? -1 : a > b ? 1 : 0;
}

std::strong_ordering compare(std::string_view a, std::string_view b) {
    // UTF-8 byte order is the order of scalar values; string_view compares bytes as unsigned.
    if (isASCII(a) && isASCII(b)) return a.compare(b) <=> 0;
    return normalized(a).compare(normalized(b)) <=> 0;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lowercased(std::string_view text) {
    if (isASCII(text)) return asciiLowercased(text);
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::size_t characterCount(std::string_view text) {
    if (isASCII(text)) {
        std::size_t count = text.size();
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i - 1] == '\r' && text[i] == '\n') --count;
        }
        return count;
    }
    std::size_t count = 0;
    forEachBoundary(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string_view characterPrefix(std::string_view text, std::size_t count) {
    if (count == 0) return text.substr(0, 0);
    // Never more characters than bytes: a text that short is its own prefix, without ICU.
    if (text.size() <= count) return text;
    if (isASCII(text) && text.find('\r') == std::string_view::npos) return text.substr(0, count);
    std::size_t end = text.size();
    std::size_t seen = 0;
    forEachBoundary(text, [&](std::size_t at) {
        if (++seen == count) {
            end = at;
            return false;
        }
        return true;
    });
    return text.substr(0, end);
}

namespace {

template <typename Blank>
std::string_view trimmedOf(std::string_view text, Blank isBlank) {
    const char* data = text.data();
    const auto size = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < size) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(data, next, size, c);
        if (c < 0 || !isBlank(c)) break;
        begin = next;
    }
    int32_t end = size;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(data, begin, previous, c);
        if (c < 0 || !isBlank(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::string_view trimmed(std::string_view text) { return trimmedOf(text, isTrimmed); }

std::string_view trimmedOfSpaces(std::string_view text) {
    return trimmedOf(text, [](UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; });
}

std::string_view trimmedOfSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string collapsedWhiteSpace(std::string_view text) {
    const char* data = text.data();
    const auto size = static_cast<int32_t>(text.size());
    std::string out;
    bool pendingSpace = false;
    for (int32_t at = 0; at < size;) {
        int32_t next = at;
        UChar32 c;
        U8_NEXT(data, next, size, c);
        if (c >= 0 && isTrimmed(c)) {
            pendingSpace = !out.empty();
        } else {
            if (pendingSpace) out += ' ';
            pendingSpace = false;
            out.append(data + at, static_cast<std::size_t>(next - at));
        }
        at = next;
    }
    return out;
}

std::size_t terminalColumns(std::string_view text) {
    const char* data = text.data();
    const auto size = static_cast<int32_t>(text.size());
    std::size_t columns = 0;
    for (int32_t at = 0; at < size;) {
        UChar32 c;
        U8_NEXT(data, at, size, c);
        columns += c < 0 ? 1 : columnsOf(c);
    }
    return columns;
}

std::vector<std::string> wrapToColumns(std::string_view text, std::size_t columns) {
    // Pieces that stay together: a run of narrow non-blank characters (a word), one wide
    // character, or one blank; marks of width zero stay with what they follow.
    enum class Kind { word, wide, blank };
    struct Piece {
        std::size_t begin, end, columns;
        Kind kind;
    };
    std::vector<Piece> pieces;
    const char* data = text.data();
    const auto size = static_cast<int32_t>(text.size());
    for (int32_t at = 0; at < size;) {
        const auto start = static_cast<std::size_t>(at);
        UChar32 c;
        U8_NEXT(data, at, size, c);
        const std::size_t width = c < 0 ? 1 : columnsOf(c);
        const Kind kind = c == ' ' ? Kind::blank : width == 2 ? Kind::wide : Kind::word;
        if (!pieces.empty() && (width == 0 || (kind == Kind::word && pieces.back().kind == Kind::word))) {
            pieces.back().end = static_cast<std::size_t>(at);
            pieces.back().columns += width;
        } else {
            pieces.push_back({start, static_cast<std::size_t>(at), width, kind});
        }
    }

    std::vector<std::string> lines;
    std::string line;
    std::size_t used = 0;
    auto flush = [&] {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(std::move(line));
        line.clear();
        used = 0;
    };
    for (const auto& piece : pieces) {
        const std::string_view pieceText = text.substr(piece.begin, piece.end - piece.begin);
        if (piece.kind == Kind::blank && used == 0) continue;
        if (used + piece.columns > columns && used > 0) {
            flush();
            if (piece.kind == Kind::blank) continue;
        }
        if (piece.columns <= columns) {
            line += pieceText;
            used += piece.columns;
            continue;
        }
        // A word longer than a line: cut it between characters.
        const auto length = static_cast<int32_t>(pieceText.size());
        for (int32_t at = 0; at < length;) {
            const int32_t start = at;
            UChar32 c;
            U8_NEXT(pieceText.data(), at, length, c);
            const std::size_t width = c < 0 ? 1 : columnsOf(c);
            if (used + width > columns && used > 0) flush();
            line.append(pieceText.data() + start, static_cast<std::size_t>(at - start));
            used += width;
        }
    }
    if (!line.empty() || lines.empty()) flush();
    return lines;
}

std::string printable(std::string_view text) {
    const char* data = text.data();
    const auto size = static_cast<int32_t>(text.size());
    std::string out;
    out.reserve(text.size());
    for (int32_t at = 0; at < size;) {
        int32_t next = at;
        UChar32 c;
        U8_NEXT(data, next, size, c);
        // A lone byte of ill-formed UTF-8 could be taken for an 8-bit control by a terminal as well.
        if (c < 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out += "\uFFFD";
        } else {
            out.append(data + at, static_cast<std::size_t>(next - at));
        }
        at = next;
    }
    return out;
}

}  // namespace wendro::UnicodeText
