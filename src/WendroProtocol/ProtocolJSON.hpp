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

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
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

#include <nlohmann/json.hpp>

namespace wendro {

// One step from a JSON value to a part of it: a member key or a list position.
using JSONPathElement = std::variant<std::string, std::size_t>;
using JSONPath = std::vector<JSONPathElement>;

// "connectors[1].models[0].id"; the empty path is "".
std::string formatPath(const JSONPath& path);

// Builds a path in tests and callers: jsonPath("connectors", 1, "id").
template <class... Parts>
JSONPath jsonPath(Parts&&... parts) {
  JSONPath path;
  (path.emplace_back([&]() -> JSONPathElement {
     if constexpr (std::is_integral_v<std::decay_t<Parts>>) return static_cast<std::size_t>(parts);
     else return std::string(std::forward<Parts>(parts));
   }()),
   ...);
  return path;
}

class DecodingError : public std::exception {
 public:
  enum class Kind {
    missingKey,    // a required member is not in the object
    missingValue,  // null where a record, list or map is needed
    wrongType,     // another JSON type than the field needs (null for a string, number, bool, enum)
    dataError,     // not JSON, or the right type with an unacceptable value
  };

  DecodingError(Kind kind, JSONPath path, std::string text);

  Kind kind() const noexcept { return kind_; }
  const JSONPath& path() const noexcept { return path_; }
  const std::string& text() const noexcept { return text_; }
  // "<kind> at <path>: <text>"
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Kind kind_;
  JSONPath path_;
  std::string text_;
  std::string what_;
};

std::string_view toString(DecodingError::Kind kind);

// The single encoding failure: a value that cannot be written. Nothing is written then.
class EncodingError : public std::exception {
 public:
  EncodingError(std::string subject, JSONPath path, std::string text);

  // A description of the refused value ("nan", "inf", or the record's own subject).
  const std::string& subject() const noexcept { return subject_; }
  const JSONPath& path() const noexcept { return path_; }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string subject_;
  JSONPath path_;
  std::string text_;
  std::string what_;
};

// ---------------------------------------------------------------------------------------------
// Enumerations with text values.
//
// A closed enumeration is an `enum class` whose cases are declared in table order, with
//   template <> struct EnumInfo<TaskStatus> {
//     static constexpr std::string_view typeName = "TaskStatus";   // used in the decoding error
//     static constexpr std::array<std::string_view, 7> rawValues = {"running", ...};
//   };
// An unknown text fails decoding with "Cannot initialize <typeName> from invalid String value <text>".

template <class E>
struct EnumInfo;

template <class E>
concept ProtocolEnum = std::is_enum_v<E> && requires {
  EnumInfo<E>::typeName;
  EnumInfo<E>::rawValues;
};

template <ProtocolEnum E>
constexpr std::string_view rawValue(E value) {
  return EnumInfo<E>::rawValues[static_cast<std::size_t>(value)];
}

template <ProtocolEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  const auto& raws = EnumInfo<E>::rawValues;
  for (std::size_t i = 0; i < raws.size(); ++i) {
    if (raws[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <ProtocolEnum E>
constexpr auto allCases() {
  std::array<E, EnumInfo<E>::rawValues.size()> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<E>(i);
  return cases;
}

// An open enumeration: the known cases of E (whose EnumInfo lists their raw values in order) plus
// the catch-all case EnumInfo<E>::catchAll, declared last, which carries any other text unchanged.
// Equality and hashing go by raw value, so a catch-all built in code with "linux" equals linux.
template <class E>
class OpenEnum {
 public:
  // The first known case, as a value-initialised enum would be.
  OpenEnum() : case_(static_cast<E>(0)) {}
  // A known case. Passing the catch-all case gives it with the empty text.
  OpenEnum(E known) : case_(known) {}  // NOLINT: implicit, so `kind == Kind::usageLimit` reads well

  // Never fails: a known raw value gives its case, anything else the catch-all holding the text.
  static OpenEnum fromRawValue(std::string_view text) {
    if (auto known = wendro::fromRawValue<E>(text)) return OpenEnum(*known);
    return OpenEnum(EnumInfo<E>::catchAll, std::string(text));
  }
  // The catch-all case with this text, not normalised.
  static OpenEnum catchAll(std::string text) { return OpenEnum(EnumInfo<E>::catchAll, std::move(text)); }

  E value() const noexcept { return case_; }
  bool isCatchAll() const noexcept { return case_ == EnumInfo<E>::catchAll; }
  std::string_view rawValue() const noexcept {
    return isCatchAll() ? std::string_view(text_) : EnumInfo<E>::rawValues[static_cast<std::size_t>(case_)];
  }

  friend bool operator==(const OpenEnum& a, const OpenEnum& b) noexcept { return a.rawValue() == b.rawValue(); }

 private:
  OpenEnum(E value, std::string text) : case_(value), text_(std::move(text)) {}
  E case_;
  std::string text_;
};

template <class T>
struct IsOpenEnum : std::false_type {};
template <class E>
struct IsOpenEnum<OpenEnum<E>> : std::true_type {};

// ---------------------------------------------------------------------------------------------

class Encoder;
class Decoder;

template <class T>
void encodeValue(Encoder& encoder, const T& value);
template <class T>
void decodeValue(const Decoder& decoder, T& out);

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
  std::string take() { return std::move(out_); }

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
  };
  using PathStep = std::variant<std::string_view, std::size_t>;

  std::string out_;
  std::vector<Member> members_;
  std::vector<Frame> frames_;
  std::vector<PathStep> path_;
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

template <class E>
struct std::hash<wendro::OpenEnum<E>> {
  std::size_t operator()(const wendro::OpenEnum<E>& value) const noexcept {
    return std::hash<std::string_view>{}(value.rawValue());
  }
};
