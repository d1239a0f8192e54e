#include "WendroConnectors/OpenClaw/OpenClawConfig.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectors/OpenClaw/OpenClawPaths.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>
#include <pwd.h>

namespace wendro {

namespace {

// One user-perceived character of the text: its bytes and its first scalar.
struct Character {
    std::string_view text;
    UChar32 first = 0;
};

std::vector<Character> characters(std::string_view text) {
    std::vector<Character> out;
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without ICU's rules every scalar counts as a character.
        for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
            std::int32_t start = i;
            UChar32 c;
            U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
            out.push_back({text.substr(start, i - start), c < 0 ? 0xFFFD : c});
        }
        return out;
    }
    breaks->setText(ut.get(), status);
    std::int32_t start = breaks->first();
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        std::int32_t i = start;
        UChar32 c;
        U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
        out.push_back({text.substr(start, end - start), c < 0 ? 0xFFFD : c});
    }
    return out;
}

bool isLetter(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }
bool isNumber(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }
bool isWhiteSpace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool isLineEnd(const Character& c) { return c.text == "\n" || c.text == "\r\n"; }

// Drops the comma before a closing bracket, keeping the white space after it.
void dropTrailingComma(std::string& out) {
    std::int32_t i = static_cast<std::int32_t>(out.size());
    while (i > 0) {
        std::int32_t before = i;
        UChar32 c;
        U8_PREV(out.data(), 0, i, c);
        if (c >= 0 && isWhiteSpace(c)) continue;
        if (c == ',') out.erase(static_cast<std::size_t>(i), static_cast<std::size_t>(before - i));
        return;
    }
}

std::optional<std::string> nonEmptyTrimmed(std::string_view text) {
    std::string_view t = UnicodeText::trimmed(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> environmentValue(const OpenClawConfig::Environment& environment, const std::string& name) {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return nonEmptyTrimmed(found->second);
}

// "~", "~/rest", "~user" and "~user/rest" with the user's home folder; anything else as it is.
std::string expandingTilde(const std::string& path) {
    if (path.empty() || path.front() != '~') return path;
    const std::size_t slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = PlatformPath::homeDirectory();
    } else {
        struct passwd entry {};
        struct passwd* result = nullptr;
        std::vector<char> buffer(16384);
        if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return path;
        home = result->pw_dir;
    }
    if (slash == std::string::npos) return home;
    return PlatformPath::join(home, std::string_view(path).substr(slash + 1));
}

std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return {};
    // Text that is not UTF-8 counts as unreadable.
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
        UChar32 c;
        U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
        if (c < 0) return {};
    }
    return text;
}

}  // namespace

std::string OpenClawConfig::normalizeLenientJSON(std::string_view text) {
    const std::vector<Character> chars = characters(text);
    const std::size_t n = chars.size();
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < n) {
        const Character& c = chars[i];
        if (c.first == '"' || c.first == '\'') {
            const bool apostrophe = c.first == '\'';
            const std::string_view quote = apostrophe ? "'" : "\"";
            out += '"';
            std::size_t j = i + 1;
            bool closed = false;
            while (j < n) {
                const Character& d = chars[j];
                if (d.text == "\\" && j + 1 < n) {
                    const Character& e = chars[j + 1];
                    if (apostrophe && e.text == "'") {
                        out += '\'';
                    } else {
                        out += d.text;
                        out += e.text;
                    }
                    j += 2;
                    continue;
                }
                if (d.text == quote) {
                    ++j;
                    closed = true;
                    break;
                }
                if (apostrophe && d.text == "\"") out += "\\\"";
                else out += d.text;
                ++j;
            }
            (void)closed;  // an unterminated string is closed at the end of the text
            out += '"';
            i = j;
            continue;
        }
        if (c.text == "/" && i + 1 < n && chars[i + 1].text == "/") {
            std::size_t j = i + 2;
            while (j < n && !isLineEnd(chars[j])) ++j;
            i = j;
            continue;
        }
        if (c.text == "/" && i + 1 < n && chars[i + 1].text == "*") {
            std::size_t j = i + 2;
            while (j + 1 < n && !(chars[j].text == "*" && chars[j + 1].text == "/")) ++j;
            i = j + 1 < n ? j + 2 : n;
            continue;
        }
        if (c.first == '}' || c.first == ']') {
            dropTrailingComma(out);
            out += c.text;
            ++i;
            continue;
        }
        if (isLetter(c.first) || c.first == '_' || c.first == '$') {
            std::size_t j = i;
            std::string identifier;
            while (j < n &&
                   (isLetter(chars[j].first) || isNumber(chars[j].first) || chars[j].first == '_' || chars[j].first == '$')) {
                identifier += chars[j].text;
                ++j;
            }
            std::size_t k = j;
            while (k < n && isWhiteSpace(chars[k].first)) ++k;
            if (k < n && chars[k].text == ":") out += "\"" + identifier + "\"";
            else out += identifier;
            i = j;
            continue;
        }
        out += c.text;
        ++i;
    }
    return out;
}

std::optional<JSONValue> OpenClawConfig::parseLenient(std::string_view text) {
    const std::string normalized = normalizeLenientJSON(text);
    if (normalized.empty()) return std::nullopt;
    auto value = JSONValue::tryParse(normalized);
    if (!value || !value->objectValue()) return std::nullopt;
    return value;
}

std::optional<int> OpenClawConfig::parsePort(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) value = -value;
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<int> OpenClawConfig::parsePort(const JSONValue& value) {
    switch (value.kind()) {
    case JSONValue::Kind::integer: {
        std::int64_t v = *value.intValue();
        if (v < 1 || v > 65535) return std::nullopt;
        return static_cast<int>(v);
    }
    case JSONValue::Kind::number: {
        double v = std::trunc(*value.doubleValue());
        if (!(v >= 1 && v <= 65535)) return std::nullopt;
        return static_cast<int>(v);
    }
    case JSONValue::Kind::string: return parsePort(std::string_view(*value.stringValue()));
    default: return std::nullopt;
    }
}

std::optional<std::string> OpenClawConfig::resolveString(const JSONValue* value, const Environment& environment) {
    if (!value || !value->stringValue()) return std::nullopt;
    auto text = nonEmptyTrimmed(*value->stringValue());
    if (!text) return std::nullopt;
    if (text->size() >= 4 && text->starts_with("${") && text->ends_with("}"))
        return environmentValue(environment, text->substr(2, text->size() - 3));
    return text;
}

OpenClawConfig OpenClawConfig::fromText(std::string_view text, std::string_view stateDirectory,
                                        const Environment& environment) {
    const std::optional<JSONValue> root = parseLenient(text);
    auto objectMember = [](const JSONValue* parent, std::string_view key) -> const JSONValue* {
        if (!parent) return nullptr;
        const JSONValue* member = (*parent)[key];
        return member && member->objectValue() ? member : nullptr;
    };
    const JSONValue* gateway = objectMember(root ? &*root : nullptr, "gateway");
    const JSONValue* auth = objectMember(gateway, "auth");

    OpenClawConfig config;
    std::optional<int> port;
    if (auto found = environment.find("OPENCLAW_GATEWAY_PORT"); found != environment.end())
        port = parsePort(std::string_view(found->second));
    if (!port && gateway)
        if (const JSONValue* value = (*gateway)["port"]) port = parsePort(*value);
    config.port = port.value_or(defaultPort);

    config.token = resolveString(auth ? (*auth)["token"] : nullptr, environment);
    if (!config.token) config.token = environmentValue(environment, "OPENCLAW_GATEWAY_TOKEN");
    config.password = resolveString(auth ? (*auth)["password"] : nullptr, environment);
    if (!config.password) config.password = environmentValue(environment, "OPENCLAW_GATEWAY_PASSWORD");

    std::optional<std::string> workspace;
    if (root)
        if (const JSONValue* value = root->valueAtPath({"agents", "defaults", "workspace"}); value && value->stringValue())
            workspace = nonEmptyTrimmed(*value->stringValue());
    config.workspaceDirectory = workspace ? expandingTilde(*workspace) : PlatformPath::join(stateDirectory, "workspace");
    return config;
}

OpenClawConfig OpenClawConfig::load(const OpenClawPaths& paths, const Environment& environment) {
    return fromText(readFileText(paths.configFile()), paths.stateDirectory, environment);
}

std::string OpenClawConfig::gatewayURL() const { return "ws://" + address(); }

std::string OpenClawConfig::address() const { return "127.0.0.1:" + std::to_string(port); }

std::string OpenClawConfig::description() const {
    return "OpenClawConfig(port: " + std::to_string(port) + ", token: " + (token ? "<redacted>" : "nil") +
           ", password: " + (password ? "<redacted>" : "nil") + ", workspace: " + workspaceDirectory + ")";
}

}  // namespace wendro
