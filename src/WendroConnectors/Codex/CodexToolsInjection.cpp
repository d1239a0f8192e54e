#include "WendroConnectors/Codex/CodexToolsInjection.hpp"

#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"

namespace wendro {

JSONValue codexConfigOverrides(const AgentToolsInjection& injection) {
    const std::string prefix = "mcp_servers." + std::string(AgentToolsInjection::serverName) + ".";
    JSONValue::Object members;
    members.emplace(prefix + "command", injection.configuration.cliPath);
    members.emplace(prefix + "args", JSONValue::Array{JSONValue(std::string(AgentToolsInjection::mcpArgument))});
    for (const auto& [key, value] : injection.environment()) {
        members.emplace(prefix + "env." + key, value);
        members.emplace("shell_environment_policy.set." + key, value);
    }
    return JSONValue(std::move(members));
}

}  // namespace wendro
