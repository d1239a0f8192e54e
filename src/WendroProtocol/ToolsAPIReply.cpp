#include "WendroProtocol/ToolsAPIReply.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace wendro {

namespace {

template <class T>
std::string wrapped(std::string_view key, const T& value) {
    std::string out = "{";
    ProtocolJSON::writeString(out, key);
    out += ':';
    out += ProtocolJSON::encode(value);
    out += '}';
    return out;
}

template <class T>
T member(std::string_view body, const char* key) {
    auto value = nlohmann::json::parse(body);
    if (!value.is_object() || !value.contains(key)) throw std::runtime_error("shape");
    return ProtocolJSON::decodeJSON<T>(value.at(key));
}

}  // namespace

std::string ToolsAPIReply::artifact(const Artifact& artifact) { return wrapped("artifact", artifact); }

std::string ToolsAPIReply::artifacts(const std::vector<Artifact>& artifacts) { return wrapped("artifacts", artifacts); }

std::string ToolsAPIReply::error(std::string_view message, std::string_view english) {
    std::string out = "{";
    if (!english.empty()) {
        out += "\"english\":";
        ProtocolJSON::writeString(out, english);
        out += ',';
    }
    out += "\"error\":";
    ProtocolJSON::writeString(out, message);
    out += '}';
    return out;
}

Artifact ToolsAPIReply::readArtifact(std::string_view body) { return member<Artifact>(body, "artifact"); }

std::vector<Artifact> ToolsAPIReply::readArtifacts(std::string_view body) {
    return member<std::vector<Artifact>>(body, "artifacts");
}

void ToolsAPIReply::readStopped(std::string_view body) {
    const auto parsed = nlohmann::json::parse(body);
    (void)parsed;
}

namespace {

std::optional<std::string> stringMember(std::string_view body, const char* key) {
    try {
        auto value = nlohmann::json::parse(body);
        if (value.is_object() && value.contains(key) && value[key].is_string()) return value[key].get<std::string>();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ToolsAPIReply::readError(std::string_view body) { return stringMember(body, "error"); }

std::optional<std::string> ToolsAPIReply::readEnglishError(std::string_view body) { return stringMember(body, "english"); }

}  // namespace wendro
