#pragma once

// How a Claude Code launch reaches the host's tool service: its arguments and the private MCP
// configuration file they name.

#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"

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

// The Claude MCP configuration written to a file of mode 0600 in a private
// (0700) runtime folder; the file is removed when this object goes, which its
// owner ties to the end of the agent's process.
class ClaudeMCPConfigFile {
public:
    // Throws std::system_error when the folder is not private or the file cannot be written.
    static ClaudeMCPConfigFile create(const AgentToolsInjection& injection, const std::string& directory = defaultDirectory());
    // "$XDG_RUNTIME_DIR/wendro/mcp", else "/run/user/<uid>/wendro/mcp", else a
    // per-user folder in the temporary folder.
    static std::string defaultDirectory();

    ClaudeMCPConfigFile(ClaudeMCPConfigFile&& other) noexcept;
    ClaudeMCPConfigFile& operator=(ClaudeMCPConfigFile&& other) noexcept;
    ClaudeMCPConfigFile(const ClaudeMCPConfigFile&) = delete;
    ClaudeMCPConfigFile& operator=(const ClaudeMCPConfigFile&) = delete;
    ~ClaudeMCPConfigFile();

    const std::string& path() const { return path_; }
    void remove();

private:
    explicit ClaudeMCPConfigFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace wendro
