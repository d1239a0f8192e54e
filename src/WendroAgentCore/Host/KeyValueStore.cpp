#include "WendroAgentCore/Host/KeyValueStore.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace wendro {

namespace {

constexpr std::string_view datePrefix = "@date:";
// 2001-01-01T00:00:00Z in Unix seconds.
constexpr double referenceEpoch = 978307200.0;

std::string shortest(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::optional<double> parseDouble(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

KeyValue fromJSON(const nlohmann::json& json) {
    switch (json.type()) {
    case nlohmann::json::value_t::string: return KeyValue(json.get<std::string>());
    case nlohmann::json::value_t::boolean: return KeyValue(json.get<bool>());
    case nlohmann::json::value_t::number_integer: return KeyValue(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
        auto u = json.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return KeyValue(static_cast<std::int64_t>(u));
        return KeyValue(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return KeyValue(json.get<double>());
    case nlohmann::json::value_t::array: {
        KeyValueArray out;
        for (const auto& element : json) out.push_back(fromJSON(element));
        return KeyValue(std::move(out));
    }
    case nlohmann::json::value_t::object: {
        KeyValueMap out;
        for (const auto& [key, element] : json.items()) out.emplace(key, fromJSON(element));
        return KeyValue(std::move(out));
    }
    default: return KeyValue(KeyValueMap{});  // null has no kind of its own here; never written by us
    }
}

// Date strings become dates, at every depth.
KeyValue convertForReading(const KeyValue& value) {
    if (auto text = value.get<std::string>()) {
        if (std::string_view(*text).starts_with(datePrefix)) {
            if (auto seconds = parseDouble(std::string_view(*text).substr(datePrefix.size())))
                return KeyValue(KeyValueDate{*seconds});
        }
        return value;
    }
    if (auto array = value.get<KeyValueArray>()) {
        KeyValueArray out;
        out.reserve(array->size());
        for (const auto& element : *array) out.push_back(convertForReading(element));
        return KeyValue(std::move(out));
    }
    if (auto map = value.get<KeyValueMap>()) {
        KeyValueMap out;
        for (const auto& [key, element] : *map) out.emplace(key, convertForReading(element));
        return KeyValue(std::move(out));
    }
    return value;
}

std::string dateText(const KeyValueDate& date) {
    std::string digits = shortest(date.secondsSince2001);
    if (digits.find_first_of(".eEni") == std::string::npos) digits += ".0";
    return std::string(datePrefix) + digits;
}

// Dates become "@date:" strings, at every depth.
KeyValue convertForWriting(const KeyValue& value) {
    if (auto date = value.get<KeyValueDate>()) return KeyValue(dateText(*date));
    if (auto array = value.get<KeyValueArray>()) {
        KeyValueArray out;
        for (const auto& element : *array) out.push_back(convertForWriting(element));
        return KeyValue(std::move(out));
    }
    if (auto map = value.get<KeyValueMap>()) {
        KeyValueMap out;
        for (const auto& [key, element] : *map) out.emplace(key, convertForWriting(element));
        return KeyValue(std::move(out));
    }
    return value;
}

std::string quoted(const std::string& text) {
    std::string out;
    ProtocolJSON::writeString(out, text, ProtocolJSON::Slash::escaped);
    return out;
}

void write(std::string& out, const KeyValue& value, int depth) {
    const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
    const std::string closing(static_cast<std::size_t>(depth) * 2, ' ');
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                out += quoted(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
                if (!std::isfinite(v)) throw std::invalid_argument("a number that is not finite cannot be written");
                ProtocolJSON::writeNumber(out, v);
            } else if constexpr (std::is_same_v<T, KeyValueDate>) {
                out += quoted(dateText(v));
            } else if constexpr (std::is_same_v<T, KeyValueArray>) {
                if (v.empty()) {
                    out += "[]";
                    return;
                }
                out += "[\n";
                for (std::size_t i = 0; i < v.size(); ++i) {
                    out += indent;
                    write(out, v[i], depth + 1);
                    out += i + 1 < v.size() ? ",\n" : "\n";
                }
                out += closing + "]";
            } else {
                if (v.empty()) {
                    out += "{}";
                    return;
                }
                out += "{\n";
                std::size_t i = 0;
                for (const auto& [key, element] : v) {
                    out += indent + quoted(key) + " : ";
                    write(out, element, depth + 1);
                    out += ++i < v.size() ? ",\n" : "\n";
                }
                out += closing + "}";
            }
        },
        value.value);
}

void reportWriteFailure(const std::filesystem::path& path, const std::string& description) {
    logger(LogArea::settings).error("cannot write ", logPublic(path), ": ", logPublic(description));
}

}  // namespace

KeyValueDate KeyValueDate::now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return {std::chrono::duration<double>(since).count() - referenceEpoch};
}

std::optional<std::string> KeyValueStore::string(std::string_view key) {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto text = value->get<std::string>()) return *text;
    return std::nullopt;
}

double KeyValueStore::doubleValue(std::string_view key) {
    auto value = object(key);
    if (!value) return 0;
    if (auto d = value->get<double>()) return *d;
    if (auto i = value->get<std::int64_t>()) return static_cast<double>(*i);
    return 0;
}

std::optional<KeyValueMap> KeyValueStore::dictionary(std::string_view key) {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto map = value->get<KeyValueMap>()) return *map;
    return std::nullopt;
}

std::optional<KeyValueArray> KeyValueStore::array(std::string_view key) {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto list = value->get<KeyValueArray>()) return *list;
    return std::nullopt;
}

JSONFileKeyValueStore::JSONFileKeyValueStore(std::filesystem::path url, Mode mode) : url_(std::move(url)), mode_(mode) {
    const auto file = AtomicFile::readOwn(url_);
    if (file.error == ELOOP || file.owner) {
        // Not the user's own settings: the next write puts the user's in its place.
        logger(LogArea::settings).warning("不读 ", logPublic(url_), "：", file.owner ? "它属于另一个用户" : "它是一个符号链接");
        return;
    }
    const auto& bytes = file.bytes;
    if (!bytes) return;
    nlohmann::json parsed = nlohmann::json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        if (mode_ == Mode::readOnly) return;
        std::filesystem::path aside = url_;
        aside += ".corrupt";
        std::error_code ignored;
        std::filesystem::remove(aside, ignored);
        std::filesystem::rename(url_, aside, ignored);
        return;
    }
    for (const auto& [key, element] : parsed.items()) values_.emplace(key, fromJSON(element));
}

std::optional<KeyValue> JSONFileKeyValueStore::object(std::string_view key) {
    std::lock_guard guard(lock_);
    auto found = values_.find(std::string(key));
    if (found == values_.end()) return std::nullopt;
    return convertForReading(found->second);
}

void JSONFileKeyValueStore::set(std::optional<KeyValue> value, std::string_view key) {
    std::vector<Change> changes;
    changes.emplace_back(std::string(key), std::move(value));
    setValues(std::move(changes));
}

void JSONFileKeyValueStore::setValues(std::vector<Change> changes) {
    stageValues(std::move(changes));
    flush();
}

void JSONFileKeyValueStore::stageValues(std::vector<Change> changes) {
    std::lock_guard guard(lock_);
    apply(std::move(changes));
}

void JSONFileKeyValueStore::apply(std::vector<Change> changes) {
    for (auto& [key, value] : changes) {
        if (value) values_.insert_or_assign(key, convertForWriting(*value));
        else values_.erase(key);
    }
    ++version_;
}

std::string JSONFileKeyValueStore::serialize(const KeyValueMap& values) {
    std::string out;
    write(out, KeyValue(values), 0);
    out += "\n";
    return out;
}

std::optional<std::string> JSONFileKeyValueStore::lastWriteFailure() const {
    std::lock_guard guard(lock_);
    return lastWriteFailure_;
}

std::optional<std::string> JSONFileKeyValueStore::flush() {
    if (mode_ != Mode::owner) return std::nullopt;
    std::lock_guard writing(writeLock_);
    std::string bytes;
    std::uint64_t version = 0;
    std::optional<std::string> failure;
    {
        std::lock_guard guard(lock_);
        // An earlier flush already wrote this state (or a newer one): its outcome stands.
        if (version_ == writtenVersion_) return lastWriteFailure_;
        version = version_;
        try {
            bytes = serialize(values_);
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    if (!failure && !PlatformPath::makeFolderPrivate(url_.parent_path().string()))
        failure = std::error_code(errno, std::generic_category()).message();
    // The temporary file is created 0600, so the settings are never readable by others, not even briefly.
    if (!failure) {
        try {
            AtomicFile::write(url_, bytes);
        } catch (const std::system_error& error) {
            failure = error.code().message();
        }
    }
    if (failure) reportWriteFailure(url_, *failure);
    std::lock_guard guard(lock_);
    writtenVersion_ = version;
    lastWriteFailure_ = failure;
    return failure;
}

std::optional<KeyValue> InMemoryKeyValueStore::object(std::string_view key) {
    std::lock_guard guard(lock_);
    auto found = values_.find(std::string(key));
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void InMemoryKeyValueStore::set(std::optional<KeyValue> value, std::string_view key) {
    std::lock_guard guard(lock_);
    if (value) values_.insert_or_assign(std::string(key), std::move(*value));
    else values_.erase(std::string(key));
}

}  // namespace wendro
