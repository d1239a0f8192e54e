#pragma once

// What a running Codex desktop bridge says of itself in its connection.json: the loopback port
// of its HTTP endpoint, the bearer token, its process ids and the instance of this run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace wendro {

struct CodexBridgeDescriptor {
    int port = 0;
    std::string token;
    std::int32_t pid = 0;
    std::int32_t parentPID = 0;
    std::string instance;

    bool operator==(const CodexBridgeDescriptor&) const = default;

    static constexpr std::size_t minimumTokenLength = 32;

    // connection.json in `folder`; none when the folder or the file is another user's or grants
    // anything to group or others, when the file is missing or does not decode, when the port is outside 1..65535 or
    // the token is shorter than 32 characters.
    static std::optional<CodexBridgeDescriptor> load(const std::filesystem::path& folder);
};

}  // namespace wendro
