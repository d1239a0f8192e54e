#pragma once
// The one JSON coding of every protocol record, relay body and persisted host file.
//
// Writing: our own writer, because nlohmann's dump writes 3.0 as "3.0", 1e-7 as "1e-07", NaN as
// null and throws on invalid UTF-8. The protocol style: no whitespace, object keys sorted by their
// UTF-8 bytes at every depth, "/" unescaped, UTF-8 kept (invalid bytes become U+FFFD), control
// characters escaped as JSON.stringify does, doubles in the shortest round-trip form laid out as
// JavaScript numbers (3 for 3.0, 1e-7, 1e+21), NaN and infinities refused, 64-bit integers exact.
//
// Reading: nlohmann::json parses (strict JSON, finite numbers); a Decoder walks the parsed value,
// carries the path, and raises one DecodingError of four kinds.
//
// The record pattern (every protocol record follows it):
//
//   struct PendingOption {
//     std::string label{};
//     std::optional<std::string> description{};
//
//     bool operator==(const PendingOption&) const = default;
//     void toJSON(Encoder& e) const;                     // e.field("label", label); ...
//     static PendingOption fromJSON(const Decoder& d);   // d.required("label", r.label); ...
//   };
//
// - Plain struct, fields in declaration order, JSON key = field name. Every field has a default
//   member initializer, so records build with designated initializers without g++ 12's
//   missing-field-initializers warning.
//   `==` compares field by field;
//   texts compare by their bytes (see UnicodeText for canonical comparison where user texts meet).
// - toJSON writes every field with `e.field(key, value)`; an absent std::optional is left out,
//   never written as null; member order in the text is fixed by the writer (sorted), not by the
//   order of the calls. A record's own refusal calls `e.refuse(subject, text)`.
// - fromJSON reads the fields in declaration order with `d.required` / `d.optional` (a missing or
//   null optional member gives absent; unknown members are ignored), then runs the record's checks
//   in their fixed order, each failing through `d.dataError(key, text)`.
// - Field types the coders know: std::string, bool, integers (range-checked), double, closed
//   enumerations (an EnumInfo specialisation), OpenEnum, std::vector<X>, std::map<std::string, X>,
//   nlohmann::json, and records. A type with a non-object JSON form may define
//   `void encodeJSONValue(Encoder&) const` and `static T decodeJSONValue(const Decoder&)`.
// - Encode and decode with ProtocolJSON::encode(value) and ProtocolJSON::decode<T>(bytes).

#include "WendroProtocol/ProtocolCoding.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace wendro {

// Writes one JSON value in the protocol style. Records call `field`; the rest is for the
// value coders below and for types with a custom JSON form.
class Encoder {
public:
    Encoder() = default;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // One member of the object being written; an absent optional is left out.
    template <class T>
    void field(std::string_view key, const T& value) {
        beginMember(key);
        encodeValue(*this, value);
        endMember();
    }
    template <class T>
    void field(std::string_view key, const std::optional<T>& value) {
        if (value) field(key, *value);
    }

    // A record's own refusal: an invalid-value error at the current position.
    [[noreturn]] void refuse(std::string subject, std::string text) const;

    void writeNull();
    void writeBool(bool value);
    void writeInt(std::int64_t value);
    void writeUInt(std::uint64_t value);
    void writeDouble(double value);  // refuses NaN and infinities
    void writeString(std::string_view value);
    void writeJSON(const nlohmann::json& value);

    void beginObject();
    void beginMember(std::string_view key);  // key must outlive the enclosing object's endObject
    void endMember();
    void endObject();
    void beginArray();
    void beginElement();
    void endElement();
    void endArray();

    JSONPath path() const;
    std::string take() { return out_.take(); }
    // The value written so far, and a fresh start that keeps the buffers: for writing many values
    // one after the other.
    std::string_view text() const { return out_.view(); }
    void clear() {
        out_.clear();
        members_.clear();
        frames_.clear();
    }

    // The text written so far: a string kept at its full length with the count written beside it,
    // so that a small write is a store, not a call.
    class Text {
    public:
        void append(const char* data, std::size_t size) {
            std::memcpy(room(size), data, size);
            used_ += size;
        }
        void append(std::string_view text) { append(text.data(), text.size()); }
        void push_back(char c) {
            *room(1) = c;
            ++used_;
        }
        void reserve(std::size_t size) {
            if (size > buffer_.size()) grow(size);
        }
        std::size_t size() const { return used_; }
        const char* data() const { return buffer_.data(); }
        void resize(std::size_t size) { used_ = size; }  // to a shorter text only
        void clear() { used_ = 0; }
        std::string_view view() const { return {buffer_.data(), used_}; }
        std::string take() {
            buffer_.resize(used_);
            used_ = 0;
            return std::move(buffer_);
        }

    private:
        char* room(std::size_t size) {
            if (buffer_.size() - used_ < size) grow(used_ + size);
            return buffer_.data() + used_;
        }
        void grow(std::size_t atLeast);

        std::string buffer_;
        std::size_t used_ = 0;
    };

private:
    struct Member {
        std::string_view key;
        std::size_t begin;
        std::size_t end;
    };
    struct Frame {
        std::size_t contentBegin;
        std::size_t firstMember;  // index into members_ (objects)
        std::size_t count;        // elements written (arrays) or members (objects)
        bool isArray;
        bool open;      // inside a member or element of this frame
        bool unsorted;  // a member came before the one written ahead of it
    };

    Text out_;
    std::vector<Member> members_;
    std::vector<Frame> frames_;
};

// Reads one JSON value; carries the path from the top-level value for errors.
class Decoder {
public:
    explicit Decoder(const nlohmann::json& value) : value_(&value) {}
    Decoder(const Decoder& parent, std::string_view key, const nlohmann::json& value)
        : value_(&value), parent_(&parent), step_(key) {}
    Decoder(const Decoder& parent, std::size_t index, const nlohmann::json& value)
        : value_(&value), parent_(&parent), step_(index) {}

    const nlohmann::json& json() const noexcept { return *value_; }

    // A required member: missing-key when absent, then decoded by the field's type.
    template <class T>
    void required(std::string_view key, T& out) const {
        const nlohmann::json* member = find(key);
        if (!member) fail(DecodingError::Kind::missingKey, key, "No value associated with key \"" + std::string(key) + "\"");
        decodeValue(Decoder(*this, key, *member), out);
    }
    // An optional member: missing or null gives absent.
    template <class T>
    void optional(std::string_view key, std::optional<T>& out) const {
        const nlohmann::json* member = find(key);
        if (!member || member->is_null()) {
            out.reset();
            return;
        }
        decodeValue(Decoder(*this, key, *member), out.emplace());
    }

    // The member value, or nullptr when this is no object or has no such member.
    const nlohmann::json* find(std::string_view key) const;
    // Present and not null.
    bool has(std::string_view key) const {
        const nlohmann::json* member = find(key);
        return member && !member->is_null();
    }

    // A data error against a member of this object, with the record's exact text.
    [[noreturn]] void dataError(std::string_view key, std::string text) const {
        fail(DecodingError::Kind::dataError, key, std::move(text));
    }
    // A data error at this value itself.
    [[noreturn]] void dataErrorHere(std::string text) const { failHere(DecodingError::Kind::dataError, std::move(text)); }
    [[noreturn]] void fail(DecodingError::Kind kind, std::string_view key, std::string text) const;
    [[noreturn]] void failHere(DecodingError::Kind kind, std::string text) const;
    // Wrong type (or missing value for null where `nullIsMissing`), naming what was expected.
    [[noreturn]] void typeMismatch(std::string_view expected, bool nullIsMissing) const;

    // Object and array shape checks used by the value coders.
    void expectObject() const;
    void expectArray() const;

    JSONPath path() const;

private:
    const nlohmann::json* value_;
    const Decoder* parent_ = nullptr;
    std::variant<std::monostate, std::string_view, std::size_t> step_;
};

// ---------------------------------------------------------------------------------------------
// Value coders by field type.

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept ProtocolRecord = requires(const T& value, Encoder& encoder, const Decoder& decoder) {
    value.toJSON(encoder);
    { T::fromJSON(decoder) } -> std::same_as<T>;
};

template <class T>
concept CustomJSONValue = requires(const T& value, Encoder& encoder, const Decoder& decoder) {
    value.encodeJSONValue(encoder);
    { T::decodeJSONValue(decoder) } -> std::same_as<T>;
};

namespace detail {
template <class>
inline constexpr bool alwaysFalse = false;

std::int64_t decodeInt64(const Decoder& decoder);
std::uint64_t decodeUInt64(const Decoder& decoder);
[[noreturn]] void integerOutOfRange(const Decoder& decoder, std::string_view typeName);
[[noreturn]] void unknownEnumText(const Decoder& decoder, std::string_view typeName, std::string_view text);
const std::string& decodeStringRef(const Decoder& decoder);
}  // namespace detail

template <class T>
void encodeValue(Encoder& encoder, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        encoder.writeBool(value);
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>) encoder.writeInt(value);
        else encoder.writeUInt(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        encoder.writeDouble(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        encoder.writeJSON(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        encoder.writeString(value);
    } else if constexpr (ProtocolEnum<T>) {
        encoder.writeString(rawValue(value));
    } else if constexpr (IsOpenEnum<T>::value) {
        encoder.writeString(value.rawValue());
    } else if constexpr (IsVector<T>::value) {
        encoder.beginArray();
        for (const auto& element : value) {
            encoder.beginElement();
            encodeValue(encoder, element);
            encoder.endElement();
        }
        encoder.endArray();
    } else if constexpr (IsStringMap<T>::value) {
        encoder.beginObject();
        for (const auto& [key, element] : value) encoder.field(key, element);
        encoder.endObject();
    } else if constexpr (CustomJSONValue<T>) {
        value.encodeJSONValue(encoder);
    } else if constexpr (ProtocolRecord<T>) {
        encoder.beginObject();
        value.toJSON(encoder);
        encoder.endObject();
    } else {
        static_assert(detail::alwaysFalse<T>, "no protocol JSON coding for this type");
    }
}

template <class T>
void decodeValue(const Decoder& decoder, T& out) {
    const nlohmann::json& json = decoder.json();
    if constexpr (std::is_same_v<T, bool>) {
        if (!json.is_boolean()) decoder.typeMismatch("Bool", false);
        out = json.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>) {
            std::int64_t value = detail::decodeInt64(decoder);
            if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
                detail::integerOutOfRange(decoder, "Int");
            out = static_cast<T>(value);
        } else {
            std::uint64_t value = detail::decodeUInt64(decoder);
            if (value > std::numeric_limits<T>::max()) detail::integerOutOfRange(decoder, "UInt");
            out = static_cast<T>(value);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!json.is_number()) decoder.typeMismatch("Double", false);
        out = json.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        out = detail::decodeStringRef(decoder);
    } else if constexpr (ProtocolEnum<T>) {
        const std::string& text = detail::decodeStringRef(decoder);
        auto value = fromRawValue<T>(text);
        if (!value) detail::unknownEnumText(decoder, EnumInfo<T>::typeName, text);
        out = *value;
    } else if constexpr (IsOpenEnum<T>::value) {
        out = T::fromRawValue(detail::decodeStringRef(decoder));
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        out = json;
    } else if constexpr (IsVector<T>::value) {
        decoder.expectArray();
        out.clear();
        out.reserve(json.size());
        std::size_t index = 0;
        for (const auto& element : json) {
            if constexpr (std::is_same_v<typename T::value_type, bool>) {  // vector<bool> has no element references
                bool value = false;
                decodeValue(Decoder(decoder, index++, element), value);
                out.push_back(value);
            } else {
                decodeValue(Decoder(decoder, index++, element), out.emplace_back());
            }
        }
    } else if constexpr (IsStringMap<T>::value) {
        decoder.expectObject();
        out.clear();
        for (const auto& [key, element] : json.template get_ref<const nlohmann::json::object_t&>()) {
            typename T::mapped_type value{};
            decodeValue(Decoder(decoder, std::string_view(key), element), value);
            out.emplace(key, std::move(value));
        }
    } else if constexpr (CustomJSONValue<T>) {
        out = T::decodeJSONValue(decoder);
    } else if constexpr (ProtocolRecord<T>) {
        decoder.expectObject();
        out = T::fromJSON(decoder);
    } else {
        static_assert(detail::alwaysFalse<T>, "no protocol JSON coding for this type");
    }
}

// ---------------------------------------------------------------------------------------------
// A record that carries one payload of several, one per kind (a command, an event): a variant
// whose alternatives stand in the order of the kinds, each written under its kind's key.

template <class... Payloads, std::size_t N>
void encodeKindPayload(Encoder& encoder, const std::variant<Payloads...>& payload,
                       const std::array<std::string_view, N>& keys) {
    static_assert(sizeof...(Payloads) == N);
    std::visit([&](const auto& held) { encoder.field(keys[payload.index()], held); }, payload);
}

// Every payload present decodes by its own rules, whatever the kind; the kind's is kept, and its
// absence is a data error at "kind".
template <ProtocolEnum Kind, class... Payloads, std::size_t N>
void decodeKindPayload(const Decoder& decoder, Kind kind, const std::array<std::string_view, N>& keys,
                       std::variant<Payloads...>& out) {
    static_assert(sizeof...(Payloads) == N);
    bool present = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                std::optional<std::variant_alternative_t<I, std::variant<Payloads...>>> value;
                decoder.optional(keys[I], value);
                if (static_cast<std::size_t>(kind) == I && value) {
                    out.template emplace<I>(std::move(*value));
                    present = true;
                }
            }(),
            ...);
    }
    (std::index_sequence_for<Payloads...>{});
    if (!present) decoder.dataError("kind", "payload for kind " + std::string(rawValue(kind)) + " is missing");
}

// ---------------------------------------------------------------------------------------------

namespace ProtocolJSON {

// The UTF-8 text of one JSON value: no byte order mark, no trailing line break. Throws EncodingError.
template <class T>
std::string encode(const T& value) {
    Encoder encoder;
    encodeValue(encoder, value);
    return encoder.take();
}

// Parses strict JSON; malformed text is a data error at the empty path.
nlohmann::json parse(std::string_view bytes);

// A complete value or one DecodingError; there is no partial result.
template <class T>
T decodeJSON(const nlohmann::json& json) {
    T out{};
    decodeValue(Decoder(json), out);
    return out;
}
template <class T>
T decode(std::string_view bytes) {
    return decodeJSON<T>(parse(bytes));
}

// Hashing that agrees with `==` for any record: equal records encode to the same text. For
// unordered containers keyed by whole records, e.g. std::unordered_set<TaskRecord, ProtocolHash>.
struct ProtocolHash {
    template <class T>
    std::size_t operator()(const T& value) const noexcept {
        try {
            return std::hash<std::string>{}(encode(value));
        } catch (...) {
            return 0;  // a value that cannot be written (NaN) equals nothing, so any hash serves
        }
    }
};

// An encoded value as a parsed JSON document, for embedding records in hand-built JSON.
template <class T>
nlohmann::json toValue(const T& value) {
    return nlohmann::json::parse(encode(value));
}

// The host's form of an instant: UTC, whole seconds (the fraction dropped), "2025-03-07T09:05:02Z".
std::string timestamp(std::chrono::system_clock::time_point instant);

// The writer's pieces, for the other JSON writers (JSONValue, JSON-RPC frames, host files): a
// quoted string in the protocol style ("/" written as "\/" where a file format asks for it), and a
// number in JavaScript's form (throws EncodingError for NaN and infinities).
enum class Slash { plain, escaped };
void writeString(std::string& out, std::string_view text, Slash slash = Slash::plain);
void writeNumber(std::string& out, double value);

}  // namespace ProtocolJSON

// The text with each maximal ill-formed UTF-8 subpart replaced by U+FFFD, as the writer does.
std::string utf8Replacing(std::string_view text);

}  // namespace wendro
