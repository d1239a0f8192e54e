#pragma once

// How an agent started for a phone task reaches the host's local tool
// service: the tool command line, the service URL and the task's bearer token,
// handed over as environment, Claude Code arguments or Codex overrides.

#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

class TaskContextRegistry;

struct AgentToolsConfiguration {
    std::string cliPath;   // the tool command line; "mcp" as its argument runs the MCP server
    std::string toolsURL;  // "http://127.0.0.1:<port>"

    // Both set and cliPath executable by us, checked anew on every call.
    bool isUsable() const;
    bool operator==(const AgentToolsConfiguration&) const = default;
};

struct AgentToolsInjection {
    static constexpr std::string_view serverName = "wendro";
    static constexpr std::string_view urlVariable = "WENDRO_TOOLS_URL";
    static constexpr std::string_view tokenVariable = "WENDRO_TASK_TOKEN";
    static constexpr std::string_view cliVariable = "WENDRO_CLI";
    static constexpr std::string_view mcpArgument = "mcp";
    static constexpr std::string_view claudeToolPattern = "mcp__wendro";

    AgentToolsConfiguration configuration;
    std::string token;

    bool operator==(const AgentToolsInjection&) const = default;

    // Once per agent launch. Nothing without a usable configuration (and then
    // no token is issued). A task that has a token keeps it; otherwise a new,
    // unbound token is issued for the connector to bind.
    static std::optional<AgentToolsInjection> prepare(const std::optional<AgentToolsConfiguration>& configuration,
                                                      TaskContextRegistry& registry,
                                                      const std::optional<std::string>& taskId);

    // Exactly the three variables.
    std::map<std::string, std::string> environment() const;
    std::string instructions() const;     // MCP variant
    std::string cliInstructions() const;  // command-line variant

    // The six Claude Code arguments. The MCP configuration holds the token, so
    // it travels as a private file (see ClaudeMCPConfigFile), never inline:
    // any local user can read a process's command line.
    std::vector<std::string> claudeArguments(const std::string& mcpConfigPath) const;
    // {"mcpServers":{"wendro":{"args":["mcp"],"command":...,"env":{...}}}}
    std::string claudeMCPConfig() const;
    // Eight dotted Codex configuration members.
    JSONValue codexConfigOverrides() const;
};

// The Claude MCP configuration written to a file of mode 0600 in a private
// (0700) runtime folder; the file is removed when this object goes, which its
// owner ties to the end of the agent's process.
class ClaudeMCPConfigFile {
public:
    // Throws std::system_error when the folder is not private or the file cannot be written.
    static ClaudeMCPConfigFile create(const AgentToolsInjection& injection,
                                      const std::string& directory = defaultDirectory());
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

// Makes folder (and missing parents) and checks that it is a real folder of
// ours that nobody else may enter; fixes its mode when only that is wrong.
void ensurePrivateDirectory(const std::string& folder);

}  // namespace wendro
