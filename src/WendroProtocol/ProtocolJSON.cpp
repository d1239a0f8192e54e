#include "WendroProtocol/ProtocolJSON.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wendro {

namespace {

using json = nlohmann::json;

constexpr char hexDigits[] = "0123456789abcdef";

// The length of the well-formed multi-byte UTF-8 sequence at bytes[i], or 0 with `ill` set to the
// length of its maximal ill-formed subpart (what one U+FFFD replaces, as the Unicode standard
// recommends).
std::size_t wellFormedLength(const unsigned char* bytes, std::size_t size, std::size_t i, std::size_t& ill) {
    const unsigned char c = bytes[i];
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    ill = 1;
    if (need == 0) return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= size) return 0;
        const unsigned char b = bytes[i + k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        ++ill;
    }
    return need + 1;
}

// The first byte at or after `i` that needs attention: a control character, quote, backslash or
// non-ASCII byte (or `size`). Sixteen bytes a step: most texts (ids, paths, keys, sealed Base64) are
// nothing else.
std::size_t plainRunEnd(const unsigned char* bytes, std::size_t i, std::size_t size) {
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= size; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        // As signed bytes, the non-ASCII ones are negative and so below 0x20 too.
        const __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, below),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (const int mask = _mm_movemask_epi8(special)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, bytes + i, sizeof v);
        // A borrow between bytes only starts at a byte below 0x20, which is caught itself.
        const std::uint64_t special = ((v - ones * 0x20) | ((v ^ (ones * '"')) - ones) | ((v ^ (ones * '\\')) - ones)) & ~v;
        if (((special | v) & high) != 0) break;
    }
    for (; i < size; ++i) {
        const unsigned char c = bytes[i];
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return i;
    }
    return size;
}

// Appends a JSON string literal. Invalid UTF-8 becomes U+FFFD, one per maximal ill-formed
// subsequence, as the Unicode standard recommends; control characters use JSON.stringify's escapes.
template <class Out>
void appendQuoted(Out& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = plainRunEnd(bytes, 0, size);
    if (i == size) {  // nothing to escape: one copy
        out.reserve(out.size() + size + 2);
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return;
    }
    out.push_back('"');
    std::size_t runStart = 0;
    auto flush = [&](std::size_t end) { out.append(text.data() + runStart, end - runStart); };
    while (i < size) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            flush(i);
            char escape[6] = {'\\', 0, 0, 0, 0, 0};
            std::size_t length = 2;
            switch (c) {
            case '"': escape[1] = '"'; break;
            case '\\': escape[1] = '\\'; break;
            case '\b': escape[1] = 'b'; break;
            case '\f': escape[1] = 'f'; break;
            case '\n': escape[1] = 'n'; break;
            case '\r': escape[1] = 'r'; break;
            case '\t': escape[1] = 't'; break;
            default:
                escape[1] = 'u';
                escape[2] = '0';
                escape[3] = '0';
                escape[4] = hexDigits[c >> 4];
                escape[5] = hexDigits[c & 0xF];
                length = 6;
            }
            out.append(escape, length);
            runStart = ++i;
        } else if (std::size_t ill = 0, length = wellFormedLength(bytes, size, i, ill); length) {
            i += length;
        } else {
            flush(i);
            out.append("\xEF\xBF\xBD");
            i += ill;
            runStart = i;
        }
        i = plainRunEnd(bytes, i, size);
    }
    flush(size);
    out.push_back('"');
}

// ECMAScript Number::toString over the shortest round-trip digits.
void appendNumber(std::string& out, double value) {
    if (value == 0) {  // both zeros
        out.push_back('0');
        return;
    }
    char buf[40];
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    std::size_t ePos = sci.find('e');
    std::string digits;
    digits.reserve(20);
    for (char ch : sci.substr(0, ePos)) {
        if (ch != '.') digits.push_back(ch);
    }
    int exponent = 0;
    std::string_view expText = sci.substr(ePos + 1);
    if (expText.front() == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(n - 1 >= 0 ? '+' : '-');
        out += std::to_string(std::abs(n - 1));
    }
}

std::string jsonTypeDescription(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "a dictionary";
    default: return "an unsupported value";
    }
}

std::string numberText(const json& value) {
    std::string text;
    switch (value.type()) {
    case json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float: appendNumber(text, value.get<double>()); return text;
    default: return value.dump();
    }
}

}  // namespace

std::string formatPath(const JSONPath& path) {
    std::string text;
    for (const auto& element : path) {
        if (const auto* key = std::get_if<std::string>(&element)) {
            if (!text.empty()) text.push_back('.');
            text += *key;
        } else {
            text += '[' + std::to_string(std::get<std::size_t>(element)) + ']';
        }
    }
    return text;
}

std::string_view toString(DecodingError::Kind kind) {
    switch (kind) {
    case DecodingError::Kind::missingKey: return "missing key";
    case DecodingError::Kind::missingValue: return "missing value";
    case DecodingError::Kind::wrongType: return "wrong type";
    case DecodingError::Kind::dataError: return "data error";
    }
    return "data error";
}

DecodingError::DecodingError(Kind kind, JSONPath path, std::string text)
    : kind_(kind), path_(std::move(path)), text_(std::move(text)) {
    what_ = std::string(toString(kind_));
    if (!path_.empty()) what_ += " at " + formatPath(path_);
    what_ += ": " + text_;
}

EncodingError::EncodingError(std::string subject, JSONPath path, std::string text)
    : subject_(std::move(subject)), path_(std::move(path)), text_(std::move(text)) {
    what_ = "invalid value";
    if (!path_.empty()) what_ += " at " + formatPath(path_);
    what_ += ": " + text_;
}

// ---------------------------------------------------------------------------------------------
// Encoder

void Encoder::refuse(std::string subject, std::string text) const {
    throw EncodingError(std::move(subject), path(), std::move(text));
}

JSONPath Encoder::path() const {
    // Each open frame's current member or element, from the outside in; a frame's current member is
    // the last one written before the frame inside it began.
    JSONPath result;
    for (std::size_t f = 0; f < frames_.size() && frames_[f].open; ++f) {
        const Frame& frame = frames_[f];
        if (frame.isArray) {
            result.emplace_back(frame.count - 1);
        } else {
            const std::size_t next = f + 1 < frames_.size() ? frames_[f + 1].firstMember : members_.size();
            result.emplace_back(std::string(members_[next - 1].key));
        }
    }
    return result;
}

void Encoder::Text::grow(std::size_t atLeast) { buffer_.resize(std::max({atLeast, buffer_.size() * 2, std::size_t{256}})); }

void Encoder::writeNull() { out_.append("null"); }
void Encoder::writeBool(bool value) { out_.append(value ? std::string_view("true") : std::string_view("false")); }

void Encoder::writeInt(std::int64_t value) {
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

void Encoder::writeUInt(std::uint64_t value) {
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

void Encoder::writeDouble(double value) {
    if (std::isnan(value)) refuse("nan", "Unable to encode Double.nan directly in JSON.");
    if (std::isinf(value)) {
        refuse(value > 0 ? "inf" : "-inf", value > 0 ? "Unable to encode Double.infinity directly in JSON."
                                                     : "Unable to encode -Double.infinity directly in JSON.");
    }
    std::string number;
    appendNumber(number, value);
    out_.append(number);
}

void Encoder::writeString(std::string_view value) { appendQuoted(out_, value); }

void Encoder::writeJSON(const nlohmann::json& value) {
    switch (value.type()) {
    case json::value_t::null: writeNull(); return;
    case json::value_t::boolean: writeBool(value.get<bool>()); return;
    case json::value_t::number_integer: writeInt(value.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: writeUInt(value.get<std::uint64_t>()); return;
    case json::value_t::number_float: writeDouble(value.get<double>()); return;
    case json::value_t::string: writeString(value.get_ref<const std::string&>()); return;
    case json::value_t::array: {
        beginArray();
        for (const auto& element : value) {
            beginElement();
            writeJSON(element);
            endElement();
        }
        endArray();
        return;
    }
    case json::value_t::object: {
        beginObject();
        for (const auto& [key, element] : value.get_ref<const json::object_t&>()) {
            beginMember(key);
            writeJSON(element);
            endMember();
        }
        endObject();
        return;
    }
    default: refuse("binary", "Unable to encode binary data in JSON.");
    }
}

void Encoder::beginObject() {
    // Room for a record's members and nesting at once, not grown one doubling at a time.
    if (frames_.capacity() == 0) {
        frames_.reserve(8);
        members_.reserve(32);
    }
    out_.push_back('{');
    frames_.push_back(Frame{out_.size(), members_.size(), 0, false, false, false});
}

namespace {
// Key byte order, most often told by the first bytes without a call.
bool keyBefore(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a.front() != b.front())
        return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
    return a < b;
}
}  // namespace

void Encoder::beginMember(std::string_view key) {
    Frame& frame = frames_.back();
    if (frame.count++ > 0) {
        // The frame's previous member is the last one kept: an inner object's are gone by now.
        if (keyBefore(key, members_.back().key)) frame.unsorted = true;
        out_.push_back(',');
    }
    members_.push_back(Member{key, out_.size(), 0});
    appendQuoted(out_, key);
    out_.push_back(':');
    frame.open = true;
}

void Encoder::endMember() {
    members_.back().end = out_.size();
    frames_.back().open = false;
}

void Encoder::endObject() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.firstMember);
    if (frame.unsorted) {
        // Members were written in call order; lay them out again in key byte order.
        std::stable_sort(first, members_.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
        std::string sorted;
        sorted.reserve(out_.size() - frame.contentBegin);
        for (auto it = first; it != members_.end(); ++it) {
            if (it != first) sorted.push_back(',');
            sorted.append(out_.data() + it->begin, it->end - it->begin);
        }
        out_.resize(frame.contentBegin);
        out_.append(sorted);
    }
    members_.erase(first, members_.end());
    out_.push_back('}');
}

void Encoder::beginArray() {
    out_.push_back('[');
    frames_.push_back(Frame{out_.size(), members_.size(), 0, true, false, false});
}

void Encoder::beginElement() {
    Frame& frame = frames_.back();
    if (frame.count++ > 0) out_.push_back(',');
    frame.open = true;
}

void Encoder::endElement() { frames_.back().open = false; }

void Encoder::endArray() {
    frames_.pop_back();
    out_.push_back(']');
}

// ---------------------------------------------------------------------------------------------
// Decoder

const nlohmann::json* Decoder::find(std::string_view key) const {
    if (!value_->is_object()) return nullptr;
    const auto& object = value_->get_ref<const json::object_t&>();
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

JSONPath Decoder::path() const {
    std::vector<const Decoder*> chain;
    for (const Decoder* d = this; d; d = d->parent_) chain.push_back(d);
    JSONPath result;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (const auto* key = std::get_if<std::string_view>(&(*it)->step_)) result.emplace_back(std::string(*key));
        else if (const auto* index = std::get_if<std::size_t>(&(*it)->step_)) result.emplace_back(*index);
    }
    return result;
}

void Decoder::fail(DecodingError::Kind kind, std::string_view key, std::string text) const {
    JSONPath at = path();
    at.emplace_back(std::string(key));
    throw DecodingError(kind, std::move(at), std::move(text));
}

void Decoder::failHere(DecodingError::Kind kind, std::string text) const { throw DecodingError(kind, path(), std::move(text)); }

void Decoder::typeMismatch(std::string_view expected, bool nullIsMissing) const {
    if (nullIsMissing && value_->is_null()) {
        failHere(DecodingError::Kind::missingValue, "Expected " + std::string(expected) + " value but found null instead.");
    }
    failHere(DecodingError::Kind::wrongType,
             "Expected to decode " + std::string(expected) + " but found " + jsonTypeDescription(*value_) + " instead.");
}

void Decoder::expectObject() const {
    if (!value_->is_object()) typeMismatch("Dictionary", true);
}

void Decoder::expectArray() const {
    if (!value_->is_array()) typeMismatch("Array", true);
}

namespace detail {

void integerOutOfRange(const Decoder& decoder, std::string_view typeName) {
    decoder.dataErrorHere("Parsed JSON number <" + numberText(decoder.json()) + "> does not fit in " + std::string(typeName) +
                          ".");
}

std::int64_t decodeInt64(const Decoder& decoder) {
    const json& value = decoder.json();
    switch (value.type()) {
    case json::value_t::number_integer: return value.get<std::int64_t>();
    case json::value_t::number_unsigned: {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) integerOutOfRange(decoder, "Int");
        return static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: {
        double d = value.get<double>();
        // 2^63 is exact as a double; the signed range is [-2^63, 2^63).
        if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) integerOutOfRange(decoder, "Int");
        return static_cast<std::int64_t>(d);
    }
    default: decoder.typeMismatch("Int", false);
    }
}

std::uint64_t decodeUInt64(const Decoder& decoder) {
    const json& value = decoder.json();
    switch (value.type()) {
    case json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case json::value_t::number_integer: {
        auto i = value.get<std::int64_t>();
        if (i < 0) integerOutOfRange(decoder, "UInt");
        return static_cast<std::uint64_t>(i);
    }
    case json::value_t::number_float: {
        double d = value.get<double>();
        if (std::trunc(d) != d || d < 0 || d >= 18446744073709551616.0) integerOutOfRange(decoder, "UInt");
        return static_cast<std::uint64_t>(d);
    }
    default: decoder.typeMismatch("UInt", false);
    }
}

void unknownEnumText(const Decoder& decoder, std::string_view typeName, std::string_view text) {
    decoder.dataErrorHere("Cannot initialize " + std::string(typeName) + " from invalid String value " + std::string(text));
}

const std::string& decodeStringRef(const Decoder& decoder) {
    if (!decoder.json().is_string()) decoder.typeMismatch("String", false);
    return decoder.json().get_ref<const std::string&>();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

namespace ProtocolJSON {

namespace {

// Copies, comparisons and writes of parsed values recurse; refuse nesting deeper than any
// protocol message needs before it can exhaust the stack.
constexpr int maxNestingDepth = 512;

bool nestsTooDeeply(std::string_view bytes) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxNestingDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

nlohmann::json parse(std::string_view bytes) {
    if (nestsTooDeeply(bytes)) {
        throw DecodingError(DecodingError::Kind::dataError, {},
                            "The given data was not valid JSON. Too many nested arrays or dictionaries.");
    }
    try {
        return json::parse(bytes.begin(), bytes.end(), nullptr, true, false);
    } catch (const json::exception& error) {
        throw DecodingError(DecodingError::Kind::dataError, {},
                            std::string("The given data was not valid JSON. ") + error.what());
    }
}

std::string timestamp(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(instant);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss time{seconds - day};
    const int year = static_cast<int>(date.year());
    if (year >= 0 && year <= 9999) {
        // Written by hand: a record carries two of these, and snprintf cost more than the rest of it.
        char text[] = "0000-00-00T00:00:00Z";
        const auto put = [&text](std::size_t at, unsigned value, std::size_t digits) {
            for (std::size_t i = digits; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
        };
        put(0, static_cast<unsigned>(year), 4);
        put(5, static_cast<unsigned>(date.month()), 2);
        put(8, static_cast<unsigned>(date.day()), 2);
        put(11, static_cast<unsigned>(time.hours().count()), 2);
        put(14, static_cast<unsigned>(time.minutes().count()), 2);
        put(17, static_cast<unsigned>(time.seconds().count()), 2);
        return std::string(text, sizeof text - 1);
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buf;
}

void writeString(std::string& out, std::string_view text, Slash slash) {
    if (slash == Slash::plain || text.find('/') == std::string_view::npos) {
        appendQuoted(out, text);
        return;
    }
    std::string quoted;
    appendQuoted(quoted, text);
    out.reserve(out.size() + quoted.size() + 8);
    for (char c : quoted) {
        if (c == '/') out.push_back('\\');  // no escape the writer makes holds a "/"
        out.push_back(c);
    }
}

void writeNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        throw EncodingError(std::isnan(value) ? "nan"
                            : value > 0       ? "inf"
                                              : "-inf",
                            {}, "Unable to encode a non-finite number directly in JSON.");
    }
    appendNumber(out, value);
}

}  // namespace ProtocolJSON

std::string utf8Replacing(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t ill = 0;
        std::size_t length = bytes[i] < 0x80 ? 1 : wellFormedLength(bytes, text.size(), i, ill);
        if (length == 0) {
            out.append("\xEF\xBF\xBD");
            i += ill;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace wendro
