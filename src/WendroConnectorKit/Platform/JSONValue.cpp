#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace wendro {

namespace {

// Builds values straight from the parser's events, with an explicit stack instead of recursion.
class ValueBuilder {
public:
    // A message's few levels of nesting without growing the stack level by level.
    ValueBuilder() { stack_.reserve(8); }

    bool null() { return put(JSONValue()); }
    bool boolean(bool v) { return put(JSONValue(v)); }
    bool number_integer(std::int64_t v) { return put(JSONValue(v)); }
    bool number_unsigned(std::uint64_t v) {
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) return put(JSONValue(static_cast<std::int64_t>(v)));
        return put(JSONValue(static_cast<double>(v)));
    }
    bool number_float(double v, const std::string&) { return put(JSONValue(v)); }
    bool string(std::string& v) { return put(JSONValue(std::move(v))); }
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(std::size_t) { return push(true); }
    bool key(std::string& k) {
        stack_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return pop(); }
    bool start_array(std::size_t) { return push(false); }
    bool end_array() { return pop(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    std::optional<JSONValue> result;
    std::string error_;

private:
    struct Frame {
        bool isObject;
        JSONValue::Array array;
        JSONValue::Object object;
        std::string key;
    };

    bool push(bool isObject) {
        if (static_cast<int>(stack_.size()) >= JSONValue::maxReadDepth) {
            error_ = "JSON nested too deeply";
            return false;
        }
        stack_.push_back(Frame{isObject, {}, {}, {}});
        return true;
    }
    bool pop() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        return frame.isObject ? put(JSONValue(std::move(frame.object))) : put(JSONValue(std::move(frame.array)));
    }
    bool put(JSONValue value) {
        if (stack_.empty()) {
            result = std::move(value);
            return true;
        }
        Frame& top = stack_.back();
        if (top.isObject) top.object.insert_or_assign(std::move(top.key), std::move(value));
        else top.array.push_back(std::move(value));
        return true;
    }

    std::vector<Frame> stack_;
};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

std::uint64_t hashBytes(std::string_view s) noexcept {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

void serializeValue(const JSONValue& v, std::string& out) {
    // Recursion depth is bounded by what the reader accepts or what the program built itself.
    switch (v.kind()) {
    case JSONValue::Kind::null: out += "null"; return;
    case JSONValue::Kind::boolean: out += *v.boolValue() ? "true" : "false"; return;
    case JSONValue::Kind::integer: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, *v.intValue());
        out.append(buf, r.ptr);
        return;
    }
    case JSONValue::Kind::number: appendJSONNumber(out, *v.doubleValue()); return;
    case JSONValue::Kind::string: ProtocolJSON::writeString(out, *v.stringValue()); return;
    case JSONValue::Kind::array: {
        out += '[';
        bool first = true;
        for (const auto& e : *v.arrayValue()) {
            if (!first) out += ',';
            first = false;
            serializeValue(e, out);
        }
        out += ']';
        return;
    }
    case JSONValue::Kind::object: {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : *v.objectValue()) {
            if (!first) out += ',';
            first = false;
            ProtocolJSON::writeString(out, k);
            out += ':';
            serializeValue(e, out);
        }
        out += '}';
        return;
    }
    }
}

}  // namespace

JSONValue JSONValue::array(std::initializer_list<JSONValue> elements) { return JSONValue(Array(elements)); }

JSONValue JSONValue::object(std::initializer_list<Member> members) {
    Object object;
    for (const auto& [k, v] : members) object.insert_or_assign(k, v);
    return JSONValue(std::move(object));
}

const JSONValue* JSONValue::operator[](std::string_view key) const noexcept {
    const Object* o = objectValue();
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

const JSONValue* JSONValue::at(std::int64_t index) const noexcept {
    const Array* a = arrayValue();
    if (!a || index < 0 || static_cast<std::uint64_t>(index) >= a->size()) return nullptr;
    return &(*a)[static_cast<std::size_t>(index)];
}

const JSONValue* JSONValue::valueAtPath(std::span<const std::string_view> keys) const noexcept {
    const JSONValue* current = this;
    for (auto key : keys) {
        current = (*current)[key];
        if (!current) return nullptr;
    }
    return current;
}

std::optional<std::int64_t> JSONValue::intValue() const noexcept {
    if (auto* i = std::get_if<std::int64_t>(&storage_)) return *i;
    if (auto* d = std::get_if<double>(&storage_)) {
        double x = *d;
        if (!std::isfinite(x) || std::round(x) != x) return std::nullopt;
        // [-2^63, 2^63): both bounds are exact doubles.
        if (x < -9223372036854775808.0 || x >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(x);
    }
    return std::nullopt;
}

std::optional<double> JSONValue::doubleValue() const noexcept {
    if (auto* d = std::get_if<double>(&storage_)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<bool> JSONValue::boolValue() const noexcept {
    if (auto* b = std::get_if<bool>(&storage_)) return *b;
    return std::nullopt;
}

const std::string* JSONValue::stringValue() const noexcept { return std::get_if<std::string>(&storage_); }

const JSONValue::Array* JSONValue::arrayValue() const noexcept {
    auto* p = std::get_if<std::shared_ptr<const Array>>(&storage_);
    return p ? p->get() : nullptr;
}

const JSONValue::Object* JSONValue::objectValue() const noexcept {
    auto* p = std::get_if<std::shared_ptr<const Object>>(&storage_);
    return p ? p->get() : nullptr;
}

JSONValue JSONValue::parse(std::string_view text) {
    ValueBuilder builder;
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                        /*strict=*/true);
    if (!ok || !builder.result) throw JSONValueDecodingError(builder.error_.empty() ? "无法识别的 JSON 值" : builder.error_);
    return std::move(*builder.result);
}

std::optional<JSONValue> JSONValue::tryParse(std::string_view text) noexcept {
    try {
        return parse(text);
    } catch (...) {
        return std::nullopt;
    }
}

std::string JSONValue::serialized() const {
    std::string out;
    serialize(out);
    return out;
}

void JSONValue::serialize(std::string& out) const { serializeValue(*this, out); }

JSONValue JSONValue::fromNlohmann(const nlohmann::json& json) {
    switch (json.type()) {
    case nlohmann::json::value_t::null: return JSONValue();
    case nlohmann::json::value_t::boolean: return JSONValue(json.get<bool>());
    case nlohmann::json::value_t::number_integer: return JSONValue(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
        auto u = json.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return JSONValue(static_cast<std::int64_t>(u));
        return JSONValue(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return JSONValue(json.get<double>());
    case nlohmann::json::value_t::string: return JSONValue(json.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
        Array a;
        a.reserve(json.size());
        for (const auto& e : json) a.push_back(fromNlohmann(e));
        return JSONValue(std::move(a));
    }
    case nlohmann::json::value_t::object: {
        Object o;
        for (const auto& [k, e] : json.items()) o.insert_or_assign(k, fromNlohmann(e));
        return JSONValue(std::move(o));
    }
    default: throw JSONValueDecodingError("无法识别的 JSON 值");
    }
}

nlohmann::json JSONValue::toNlohmann() const {
    switch (kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return *boolValue();
    case Kind::integer: return *intValue();
    case Kind::number: return *doubleValue();
    case Kind::string: return *stringValue();
    case Kind::array: {
        auto a = nlohmann::json::array();
        for (const auto& e : *arrayValue()) a.push_back(e.toNlohmann());
        return a;
    }
    case Kind::object: {
        auto o = nlohmann::json::object();
        for (const auto& [k, e] : *objectValue()) o[k] = e.toNlohmann();
        return o;
    }
    }
    return nullptr;
}

bool operator==(const JSONValue& a, const JSONValue& b) noexcept {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case JSONValue::Kind::null: return true;
    case JSONValue::Kind::boolean: return *a.boolValue() == *b.boolValue();
    case JSONValue::Kind::integer: return *a.intValue() == *b.intValue();
    case JSONValue::Kind::number: return *a.doubleValue() == *b.doubleValue();
    case JSONValue::Kind::string: return *a.stringValue() == *b.stringValue();
    case JSONValue::Kind::array: {
        auto* x = a.arrayValue();
        auto* y = b.arrayValue();
        return x == y || *x == *y;
    }
    case JSONValue::Kind::object: {
        auto* x = a.objectValue();
        auto* y = b.objectValue();
        return x == y || *x == *y;
    }
    }
    return false;
}

std::size_t JSONValue::hash() const noexcept {
    std::uint64_t h = mix(0, storage_.index());
    switch (kind()) {
    case Kind::null: break;
    case Kind::boolean: h = mix(h, *boolValue() ? 1 : 0); break;
    case Kind::integer: h = mix(h, static_cast<std::uint64_t>(*intValue())); break;
    case Kind::number: {
        double d = *doubleValue();
        if (d == 0.0) d = 0.0;  // -0.0 hashes like 0.0
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        h = mix(h, bits);
        break;
    }
    case Kind::string: h = mix(h, hashBytes(*stringValue())); break;
    case Kind::array: {
        const Array& a = *arrayValue();
        h = mix(h, a.size());
        for (const auto& e : a) h = mix(h, e.hash());
        break;
    }
    case Kind::object: {
        std::uint64_t combined = 0;  // order-independent
        for (const auto& [k, e] : *objectValue()) combined += mix(hashBytes(k), e.hash());
        h = mix(h, combined);
        break;
    }
    }
    return static_cast<std::size_t>(h);
}

void appendJSONNumber(std::string& out, double value) {
    if (!std::isfinite(value)) throw JSONValueEncodingError("JSON 不能表示 NaN 或无穷大");
    ProtocolJSON::writeNumber(out, value);
}

void appendJSONString(std::string& out, std::string_view text) { ProtocolJSON::writeString(out, text); }

}  // namespace wendro
