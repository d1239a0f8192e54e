#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace wendro {

// Reading JSON text into a JSONValue failed (not JSON, or nested too deeply).
class JSONValueDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writing a JSONValue failed (a double that is NaN or infinite).
class JSONValueEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A schema-free, immutable JSON document. Integers and doubles are distinct cases.
class JSONValue {
public:
    // Case numbers double as the hashing tag.
    enum class Kind : std::uint8_t { null = 0, boolean = 1, integer = 2, number = 3, string = 4, array = 5, object = 6 };

    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue, std::less<>>;
    using Member = std::pair<std::string, JSONValue>;

    // The reader refuses documents nested deeper than this, so that hostile input cannot exhaust the stack.
    static constexpr int maxReadDepth = 512;

    JSONValue() noexcept = default;
    JSONValue(std::nullptr_t) noexcept {}
    JSONValue(bool value) noexcept : storage_(value) {}
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) JSONValue(I value)
    noexcept : storage_(static_cast<std::int64_t>(value)) {}
    JSONValue(double value) noexcept : storage_(value) {}
    JSONValue(std::string value) : storage_(std::move(value)) {}
    JSONValue(std::string_view value) : storage_(std::string(value)) {}
    JSONValue(const char* value) : storage_(std::string(value)) {}
    JSONValue(Array value) : storage_(std::make_shared<const Array>(std::move(value))) {}
    JSONValue(Object value) : storage_(std::make_shared<const Object>(std::move(value))) {}

    // Literal forms: array({1, "a"}) and object({{"k", 1}}). A repeated key keeps the later value.
    static JSONValue array(std::initializer_list<JSONValue> elements);
    static JSONValue object(std::initializer_list<Member> members);

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    bool isNull() const noexcept { return kind() == Kind::null; }

    const JSONValue* operator[](std::string_view key) const noexcept;
    const JSONValue* at(std::int64_t index) const noexcept;
    const JSONValue* valueAtPath(std::span<const std::string_view> keys) const noexcept;
    const JSONValue* valueAtPath(std::initializer_list<std::string_view> keys) const noexcept {
        return valueAtPath(std::span<const std::string_view>(keys.begin(), keys.size()));
    }

    std::optional<std::int64_t> intValue() const noexcept;
    std::optional<double> doubleValue() const noexcept;
    std::optional<bool> boolValue() const noexcept;
    const std::string* stringValue() const noexcept;
    const Array* arrayValue() const noexcept;
    const Object* objectValue() const noexcept;

    // Reads one JSON text; throws JSONValueDecodingError.
    static JSONValue parse(std::string_view text);
    static std::optional<JSONValue> tryParse(std::string_view text) noexcept;

    // The protocol writer's style: compact, keys sorted by UTF-8 bytes, "/" unescaped, numbers as
    // JavaScript writes them, invalid UTF-8 replaced by U+FFFD. Throws JSONValueEncodingError on NaN
    // or an infinity.
    std::string serialized() const;
    void serialize(std::string& out) const;

    static JSONValue fromNlohmann(const nlohmann::json& json);
    nlohmann::json toNlohmann() const;

    friend bool operator==(const JSONValue& a, const JSONValue& b) noexcept;
    std::size_t hash() const noexcept;

private:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<const Array>,
                                 std::shared_ptr<const Object>>;
    Storage storage_;
};

// The protocol writer's pieces under the names the connectors use: a number as JavaScript writes
// it (throws JSONValueEncodingError for NaN and infinities) and a quoted string (invalid UTF-8
// becomes U+FFFD). utf8Replacing itself is declared beside the writer, in ProtocolJSON.hpp.
void appendJSONNumber(std::string& out, double value);
void appendJSONString(std::string& out, std::string_view text);
std::string utf8Replacing(std::string_view text);

}  // namespace wendro

template <>
struct std::hash<wendro::JSONValue> {
    std::size_t operator()(const wendro::JSONValue& value) const noexcept { return value.hash(); }
};
