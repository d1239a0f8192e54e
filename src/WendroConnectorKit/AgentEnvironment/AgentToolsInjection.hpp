#pragma once

// How an agent started for a phone task reaches the host's local tool
// service: the tool command line, the service URL and the task's bearer token,
// handed over as environment; each agent's own form of it lives in its folder.

#include "WendroConnectorKit/AgentEnvironment/AgentToolOffer.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

class TaskContextRegistry;

struct AgentToolsConfiguration {
    std::string cliPath;                                // the tool command line; "mcp" as its argument runs the MCP server
    std::string toolsURL;                               // "http://127.0.0.1:<port>"
    AgentToolOffer offer = AgentToolOffer::thisHost();  // what the instructions may name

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

    AgentToolsConfiguration configuration;
    std::string token;

    bool operator==(const AgentToolsInjection&) const = default;

    // Once per agent launch. Nothing without a usable configuration (and then
    // no token is issued). A task that has a token keeps it; otherwise a new,
    // unbound token is issued for the connector to bind.
    static std::optional<AgentToolsInjection> prepare(const std::optional<AgentToolsConfiguration>& configuration,
                                                      TaskContextRegistry& registry, const std::optional<std::string>& taskId);

    // Exactly the three variables.
    std::map<std::string, std::string> environment() const;
    std::string instructions() const;     // MCP variant
    std::string cliInstructions() const;  // command-line variant
};

}  // namespace wendro
