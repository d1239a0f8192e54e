#pragma once

// What the connector needs of OpenClaw's own settings file (openclaw.json in its state folder,
// written in a relaxed JSON dialect): the local gateway's port and its token or password, and the
// agents' default workspace. The environment fills in or overrides them. Reading never fails: a
// missing or unreadable file gives the defaults.

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

struct OpenClawPaths;

struct OpenClawConfig {
    using Environment = std::map<std::string, std::string>;

    static constexpr int defaultPort = 18789;

    int port = defaultPort;                 // 1...65535
    std::optional<std::string> token{};     // never empty when present
    std::optional<std::string> password{};  // never empty when present
    std::string workspaceDirectory{};       // absolute

    bool operator==(const OpenClawConfig&) const = default;

    // Reads <state folder>/openclaw.json afresh on every call.
    static OpenClawConfig load(const OpenClawPaths& paths, const Environment& environment);
    static OpenClawConfig fromText(std::string_view text, std::string_view stateDirectory, const Environment& environment);

    // "ws://127.0.0.1:<port>".
    std::string gatewayURL() const;
    // "127.0.0.1:<port>".
    std::string address() const;
    // For logs: the token and password show only as "<redacted>" or "nil".
    std::string description() const;

    // The relaxed dialect turned into strict JSON: comments dropped, single-quoted strings and
    // bare keys quoted, trailing commas removed. Nothing else of JSON5 is translated.
    static std::string normalizeLenientJSON(std::string_view text);
    // The normalised text parsed; none unless it is a JSON object.
    static std::optional<JSONValue> parseLenient(std::string_view text);
    // A port from a file or environment value: an integer (fraction dropped) or a decimal text
    // with an optional sign, in 1...65535.
    static std::optional<int> parsePort(const JSONValue& value);
    static std::optional<int> parsePort(std::string_view text);
    // A token or password entry: trimmed, and "${NAME}" replaced by the variable's trimmed value.
    static std::optional<std::string> resolveString(const JSONValue* value, const Environment& environment);
};

}  // namespace wendro
