#pragma once
// The names protocol records need in their headers: paths, the coding errors, text enumerations,
// and the Encoder and Decoder by name. Record headers include this; the files that encode or decode
// include ProtocolJSON.hpp, which brings nlohmann::json.

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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

// Exactly one of a std::variant's alternatives: the payload types of a command or an event.
template <class P, class Variant>
inline constexpr bool isAlternativeOf = false;
template <class P, class... Alternatives>
inline constexpr bool isAlternativeOf<P, std::variant<Alternatives...>> = (std::is_same_v<P, Alternatives> || ...);

// What a record holding one payload of several in its variant `content` (a command, an event)
// offers its readers.
template <class Self>
struct HoldsOnePayload {
    // The payload when the record is of its kind, else null.
    template <class P>
    const P* payload() const {
        return std::get_if<P>(&static_cast<const Self&>(*this).content);
    }
    template <class P>
    P* payload() {
        return std::get_if<P>(&static_cast<Self&>(*this).content);
    }

    bool operator==(const HoldsOnePayload&) const = default;
};

// ---------------------------------------------------------------------------------------------

class Encoder;
class Decoder;

template <class T>
void encodeValue(Encoder& encoder, const T& value);
template <class T>
void decodeValue(const Decoder& decoder, T& out);

namespace ProtocolJSON {
// Defined in ProtocolJSON.hpp, which a file that instantiates a template calling them includes.
template <class T>
std::string encode(const T& value);
template <class T>
T decode(std::string_view bytes);
}  // namespace ProtocolJSON

}  // namespace wendro

template <class E>
struct std::hash<wendro::OpenEnum<E>> {
    std::size_t operator()(const wendro::OpenEnum<E>& value) const noexcept {
        return std::hash<std::string_view>{}(value.rawValue());
    }
};
