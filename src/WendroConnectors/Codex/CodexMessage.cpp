#include "WendroConnectors/Codex/CodexMessage.hpp"

namespace wendro {

namespace {

std::string summaryOf(bool hasMethod, bool hasId, bool isFailure, const std::string& method,
                      const std::optional<CodexRequestID>& id, std::int64_t code) {
    if (hasMethod && hasId) return "request " + method + " " + id->key();
    if (hasMethod) return "notification " + method;
    if (isFailure) return "error " + id->key() + " code=" + std::to_string(code);
    return "response " + id->key();
}

// A member that is present and not null.
const JSONValue* member(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    return value && !value->isNull() ? value : nullptr;
}

}  // namespace

std::optional<CodexRequestID> CodexRequestID::fromJSON(const JSONValue& value) {
    if (value.kind() == JSONValue::Kind::integer) return number(*value.intValue());
    if (const std::string* text = value.stringValue()) return CodexRequestID::text(*text);
    return std::nullopt;
}

JSONValue CodexRequestID::toJSON() const {
    if (const auto* n = std::get_if<std::int64_t>(&value_)) return JSONValue(*n);
    return JSONValue(std::get<std::string>(value_));
}

std::string CodexRequestID::key() const {
    if (const auto* n = std::get_if<std::int64_t>(&value_)) return "#" + std::to_string(*n);
    return "$" + std::get<std::string>(value_);
}

std::size_t CodexRequestID::hash() const noexcept { return std::hash<std::string>{}(key()); }

CodexOutgoingMessage CodexOutgoingMessage::request(CodexRequestID id, std::string method, std::optional<JSONValue> params) {
    CodexOutgoingMessage m;
    m.form = Form::request;
    m.id = std::move(id);
    m.method = std::move(method);
    m.params = std::move(params);
    return m;
}

CodexOutgoingMessage CodexOutgoingMessage::notification(std::string method, std::optional<JSONValue> params) {
    CodexOutgoingMessage m;
    m.form = Form::notification;
    m.method = std::move(method);
    m.params = std::move(params);
    return m;
}

CodexOutgoingMessage CodexOutgoingMessage::response(CodexRequestID id, JSONValue result) {
    CodexOutgoingMessage m;
    m.form = Form::response;
    m.id = std::move(id);
    m.result = std::move(result);
    return m;
}

CodexOutgoingMessage CodexOutgoingMessage::failure(CodexRequestID id, std::int64_t code, std::string message) {
    CodexOutgoingMessage m;
    m.form = Form::failure;
    m.id = std::move(id);
    m.code = code;
    m.message = std::move(message);
    return m;
}

std::string CodexOutgoingMessage::encoded() const {
    JSONValue::Object object;
    switch (form) {
    case Form::request:
        object.emplace("id", id->toJSON());
        object.emplace("method", method);
        if (params) object.emplace("params", *params);
        break;
    case Form::notification:
        object.emplace("method", method);
        if (params) object.emplace("params", *params);
        break;
    case Form::response:
        object.emplace("id", id->toJSON());
        object.emplace("result", result);
        break;
    case Form::failure:
        object.emplace("id", id->toJSON());
        object.emplace("error", JSONValue::object({{"code", code}, {"message", message}}));
        break;
    }
    return JSONValue(std::move(object)).serialized();
}

std::string CodexOutgoingMessage::summary() const {
    return summaryOf(form == Form::request || form == Form::notification,
                     form == Form::request || form == Form::response || form == Form::failure, form == Form::failure, method,
                     id, code);
}

std::optional<CodexIncomingMessage> CodexIncomingMessage::decode(std::string_view line) {
    auto parsed = JSONValue::tryParse(line);
    if (!parsed || parsed->kind() != JSONValue::Kind::object) return std::nullopt;
    const JSONValue& envelope = *parsed;

    std::optional<CodexRequestID> id;
    if (const JSONValue* value = member(envelope, "id")) {
        id = CodexRequestID::fromJSON(*value);
        if (!id) return std::nullopt;
    }
    const std::string* method = nullptr;
    if (const JSONValue* value = member(envelope, "method")) {
        method = value->stringValue();
        if (!method) return std::nullopt;
    }
    const JSONValue* error = member(envelope, "error");
    std::int64_t code = 0;
    std::string message(unexplainedFailure);
    if (error) {
        if (error->kind() != JSONValue::Kind::object) return std::nullopt;
        if (const JSONValue* value = member(*error, "code")) {
            if (value->kind() != JSONValue::Kind::integer) return std::nullopt;
            code = *value->intValue();
        }
        if (const JSONValue* value = member(*error, "message")) {
            if (!value->stringValue()) return std::nullopt;
            message = *value->stringValue();
        }
    }

    CodexIncomingMessage result;
    if (method) {
        result.form = id ? Form::request : Form::notification;
        if (id) result.id = std::move(*id);
        result.method = *method;
        if (const JSONValue* params = member(envelope, "params")) result.params = *params;
        return result;
    }
    if (!id) return std::nullopt;
    result.id = std::move(*id);
    if (error) {
        result.form = Form::failure;
        result.code = code;
        result.message = std::move(message);
    } else {
        result.form = Form::response;
        if (const JSONValue* value = member(envelope, "result")) result.result = *value;
    }
    return result;
}

std::string CodexIncomingMessage::summary() const {
    const bool hasMethod = form == Form::request || form == Form::notification;
    return summaryOf(hasMethod, form != Form::notification, form == Form::failure, method,
                     form == Form::notification ? std::nullopt : std::optional<CodexRequestID>(id), code);
}

}  // namespace wendro
