#pragma once

// The line framing of the Codex app-server protocol: one compact JSON object per line in both
// directions, shaped like JSON-RPC 2.0 but without a "jsonrpc" member, and ids that may be
// numbers or strings.

#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wendro {

// The id of a request in either direction. The number 7 and the text "7" are different ids.
class CodexRequestID {
public:
    static CodexRequestID number(std::int64_t value) { return CodexRequestID(value); }
    static CodexRequestID text(std::string value) { return CodexRequestID(std::move(value)); }

    // An integer in the 64-bit range is a number, a string a text; anything else none.
    static std::optional<CodexRequestID> fromJSON(const JSONValue& value);
    JSONValue toJSON() const;

    bool isNumber() const { return std::holds_alternative<std::int64_t>(value_); }
    // "#" + the decimal number, or "$" + the text; equal keys mean equal ids.
    std::string key() const;

    bool operator==(const CodexRequestID&) const = default;
    std::size_t hash() const noexcept;

private:
    explicit CodexRequestID(std::int64_t value) : value_(value) {}
    explicit CodexRequestID(std::string value) : value_(std::move(value)) {}
    std::variant<std::int64_t, std::string> value_;
};

// One message this side writes.
struct CodexOutgoingMessage {
    enum class Form { request, notification, response, failure };

    Form form = Form::notification;
    std::optional<CodexRequestID> id{};  // request, response, failure
    std::string method{};                // request, notification
    std::optional<JSONValue> params{};   // request, notification; absent: no "params" member
    JSONValue result{};                  // response; null is written as null
    std::int64_t code = 0;               // failure
    std::string message{};               // failure

    static CodexOutgoingMessage request(CodexRequestID id, std::string method, std::optional<JSONValue> params);
    static CodexOutgoingMessage notification(std::string method, std::optional<JSONValue> params);
    static CodexOutgoingMessage response(CodexRequestID id, JSONValue result);
    static CodexOutgoingMessage failure(CodexRequestID id, std::int64_t code, std::string message);

    // One compact JSON object, keys sorted, without the line end; throws JSONValueEncodingError.
    std::string encoded() const;
    // "request <method> <key>", "notification <method>", "response <key>", "error <key> code=<code>".
    std::string summary() const;
};

// One message read from the app-server.
struct CodexIncomingMessage {
    enum class Form { response, failure, request, notification };

    static constexpr std::string_view unexplainedFailure = "app-server 未说明原因";

    Form form = Form::notification;
    CodexRequestID id = CodexRequestID::number(0);  // response, failure, request
    std::string method{};                           // request, notification
    JSONValue params{};                             // request, notification; null when absent
    JSONValue result{};                             // response; null when absent
    std::int64_t code = 0;                          // failure
    std::string message{};                          // failure

    // One line without its line end; none when it is not a JSON object of one of the forms.
    static std::optional<CodexIncomingMessage> decode(std::string_view line);
    std::string summary() const;

    bool operator==(const CodexIncomingMessage&) const = default;
};

}  // namespace wendro

template <>
struct std::hash<wendro::CodexRequestID> {
    std::size_t operator()(const wendro::CodexRequestID& id) const noexcept { return id.hash(); }
};
