#include "WendroConnectors/Dsh/DshWebCookie.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <algorithm>
#include <vector>

namespace wendro {

namespace {

// Lines as DeepSeek Harness's YAML reader breaks them: LF, CR, CR LF, VT, FF, U+0085, U+2028, U+2029.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t breakLength = 0;
        if (c == '\n' || c == '\v' || c == '\f') {
            breakLength = 1;
        } else if (c == '\r') {
            breakLength = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            breakLength = 2;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            breakLength = 3;
        }
        if (breakLength == 0) {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        i += breakLength;
        start = i;
    }
    lines.push_back(text.substr(start));
    return lines;
}

std::size_t leadingSpaces(std::string_view line) {
    const auto end = line.find_first_not_of(' ');
    return end == std::string_view::npos ? line.size() : end;
}

bool isBase64URLCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string base64URL(const Crypto::Key32& bytes) { return Base64URL::encode(ByteView(bytes.data(), bytes.size())); }

}  // namespace

namespace DshWebCredentials {

std::optional<DshWebSecret> loadSecret(const std::string& home) {
    auto bytes = AtomicFile::read(PlatformPath::join(home, ".credentials.yaml"));
    if (!bytes) return std::nullopt;
    return secretFromYAML(utf8Replacing(*bytes));
}

std::optional<DshWebSecret> secretFromYAML(std::string_view text) {
    enum class Phase { outside, section, payload };
    Phase phase = Phase::outside;
    std::size_t sectionIndent = 0;
    std::size_t payloadIndent = 0;
    for (std::string_view raw : splitLines(text)) {
        const std::string_view line = UnicodeText::trimmedOfSpaces(raw);
        if (line.empty() || line.front() == '#') continue;
        auto pair = parseKeyValue(line);
        if (!pair) continue;
        const auto& [key, value] = *pair;
        const std::size_t indent = leadingSpaces(raw);
        if (phase == Phase::payload && indent > payloadIndent) {
            if (key != "secret") continue;
            auto decoded = decodeBase64URL(value);
            if (!decoded || decoded->size() != keyByteCount) return std::nullopt;
            DshWebSecret secret{};
            std::copy(decoded->begin(), decoded->end(), secret.begin());
            return secret;
        }
        if (phase != Phase::outside && indent > sectionIndent) {
            if (key == "payload" && value.empty()) {
                phase = Phase::payload;
                payloadIndent = indent;
            } else {
                phase = Phase::section;
            }
            continue;
        }
        if (key == sectionKey && value.empty()) {
            phase = Phase::section;
            sectionIndent = indent;
        } else {
            phase = Phase::outside;
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> parseKeyValue(std::string_view line) {
    std::string_view key;
    std::string_view rawValue;
    if (!line.empty() && (line.front() == '"' || line.front() == '\'')) {
        const auto close = line.find(line.front(), 1);
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 >= line.size() || line[close + 1] != ':') return std::nullopt;
        key = line.substr(1, close - 1);
        rawValue = line.substr(close + 2);
    } else {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        key = line.substr(0, colon);
        rawValue = line.substr(colon + 1);
    }
    std::string_view value = UnicodeText::trimmedOfSpacesAndTabs(rawValue);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::pair{std::string(UnicodeText::trimmedOfSpacesAndTabs(key)), std::string(value)};
}

std::optional<Bytes> decodeBase64URL(std::string_view text) {
    if (text.empty() || text.size() % 4 == 1) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), isBase64URLCharacter)) return std::nullopt;
    auto bytes = Base64URL::decode(text);
    // Re-encoding must give the text back: that refuses non-zero unused trailing bits.
    if (!bytes || Base64URL::encode(*bytes) != text) return std::nullopt;
    return bytes;
}

}  // namespace DshWebCredentials

namespace DshWebCookie {

std::string name(std::string_view authority) { return "dsh-auth-" + base64URL(Crypto::sha256(asBytes(authority))); }

std::string payload(std::string_view authority, std::int64_t issuedAt, std::int64_t expiresAt) {
    std::string json = R"({"version":1,"authority":)";
    appendJSONString(json, authority);
    json += R"(,"issuedAt":)" + std::to_string(issuedAt) + R"(,"expiresAt":)" + std::to_string(expiresAt) + "}";
    return Base64URL::encode(asBytes(json));
}

std::string value(const DshWebSecret& secret, std::string_view authority, std::int64_t issuedAt, std::int64_t expiresAt) {
    const std::string body = payload(authority, issuedAt, expiresAt);
    return "v1." + body + "." + base64URL(Crypto::hmacSha256(ByteView(secret.data(), secret.size()), asBytes(body)));
}

std::string make(const DshWebSecret& secret, std::string_view authority, std::chrono::system_clock::time_point now,
                 std::chrono::seconds validFor) {
    using std::chrono::milliseconds;
    // duration_cast truncates toward zero, as the host's own arithmetic does.
    const std::int64_t issuedAt =
        std::chrono::duration_cast<milliseconds>(now.time_since_epoch() - std::chrono::seconds(5)).count();
    const std::int64_t expiresAt = issuedAt + std::chrono::duration_cast<milliseconds>(validFor).count();
    return name(authority) + "=" + value(secret, authority, issuedAt, expiresAt);
}

}  // namespace DshWebCookie

}  // namespace wendro
