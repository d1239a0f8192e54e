#pragma once

// The login of a running DeepSeek Harness web host: the 32-byte key that DeepSeek Harness keeps in
// "<dsh home>/.credentials.yaml", and the signed cookie built from it that the web host checks on
// every HTTP request and WebSocket. The key never leaves memory: only HMAC tags made with it do.
// Nothing here logs or caches.

#include "WendroProtocol/Sealing/Crypto.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wendro {

using DshWebSecret = Crypto::Key32;

namespace DshWebCredentials {

inline constexpr std::string_view sectionKey = "client-connection/browser-session";
inline constexpr std::size_t keyByteCount = 32;

// The key of the installation whose home folder is `home`; nothing when the file is missing,
// unreadable, or does not hold a well-formed key.
std::optional<DshWebSecret> loadSecret(const std::string& home);
// The key in the text of a credentials file: the first "secret" inside the "payload" block of the
// section; nothing when that one is missing or bad (no later one is looked for).
std::optional<DshWebSecret> secretFromYAML(std::string_view text);
// (key, value) of one trimmed mapping line; quotes around either are removed.
std::optional<std::pair<std::string, std::string>> parseKeyValue(std::string_view line);
// Unpadded URL-safe Base64 that re-encodes to exactly the same text.
std::optional<Bytes> decodeBase64URL(std::string_view text);

}  // namespace DshWebCredentials

namespace DshWebCookie {

inline constexpr std::chrono::seconds lifetime{3600};

// "dsh-auth-" + the digest of the authority ("127.0.0.1:<port>"): one name per web host port.
std::string name(std::string_view authority);
// Base64URL of {"version":1,"authority":…,"issuedAt":…,"expiresAt":…} (milliseconds since 1970).
std::string payload(std::string_view authority, std::int64_t issuedAt, std::int64_t expiresAt);
// "v1." + payload + "." + its tag under the secret.
std::string value(const DshWebSecret& secret, std::string_view authority, std::int64_t issuedAt, std::int64_t expiresAt);
// name=value for `now`, dated five seconds back so that a host whose clock lags still takes it.
std::string make(const DshWebSecret& secret, std::string_view authority, std::chrono::system_clock::time_point now,
                 std::chrono::seconds validFor = lifetime);

}  // namespace DshWebCookie

}  // namespace wendro
