#pragma once

// How a Claude Code launch reaches the host's tool service: its arguments and the private MCP
// configuration file they name.

#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace wendro {

inline constexpr std::string_view claudeToolPattern = "mcp__wendro";

// The six Claude Code arguments. The MCP configuration holds the token, so
// it travels as a private file (see ClaudeMCPConfigFile), never inline:
// any local user can read a process's command line.
std::vector<std::string> claudeArguments(const AgentToolsInjection& injection, const std::string& mcpConfigPath);
// {"mcpServers":{"wendro":{"args":["mcp"],"command":...,"env":{...}}}}
std::string claudeMCPConfig(const AgentToolsInjection& injection);

// The Claude MCP configuration written to a file of mode 0600 in a private (0700) folder of the
// daemon's runtime folder; the file is removed when this object goes, which its owner ties to the
// end of the agent's process.
class ClaudeMCPConfigFile {
public:
    // Made (exclusively) and written through the folder's descriptor, once the folder and every
    // one above it are safe (PlatformPath::openPrivateFolder). Throws std::system_error when they
    // are not or the file cannot be written.
    static ClaudeMCPConfigFile create(const AgentToolsInjection& injection, const std::string& directory);

    ClaudeMCPConfigFile(ClaudeMCPConfigFile&& other) noexcept;
    ClaudeMCPConfigFile& operator=(ClaudeMCPConfigFile&& other) noexcept;
    ClaudeMCPConfigFile(const ClaudeMCPConfigFile&) = delete;
    ClaudeMCPConfigFile& operator=(const ClaudeMCPConfigFile&) = delete;
    ~ClaudeMCPConfigFile();

    const std::string& path() const { return path_; }
    void remove();

private:
    ClaudeMCPConfigFile(UniqueFd folder, std::string name, std::string path)
        : folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)) {}
    UniqueFd folder_;
    std::string name_;
    std::string path_;
};

}  // namespace wendro
