#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"

#include "WendroConnectorKit/AgentEnvironment/AgentToolsInstructions.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

namespace wendro {

bool AgentToolsConfiguration::isUsable() const {
    return !toolsURL.empty() && !cliPath.empty() && PlatformPath::isExecutableFile(cliPath);
}

std::optional<AgentToolsInjection> AgentToolsInjection::prepare(const std::optional<AgentToolsConfiguration>& configuration,
                                                                TaskContextRegistry& registry,
                                                                const std::optional<std::string>& taskId) {
    if (!configuration || !configuration->isUsable()) return std::nullopt;
    if (taskId) {
        if (auto existing = registry.existingToken(*taskId)) return AgentToolsInjection{*configuration, *existing};
    }
    return AgentToolsInjection{*configuration, registry.issueToken()};
}

std::map<std::string, std::string> AgentToolsInjection::environment() const {
    return {
        {std::string(urlVariable), configuration.toolsURL},
        {std::string(tokenVariable), token},
        {std::string(cliVariable), configuration.cliPath},
    };
}

std::string AgentToolsInjection::instructions() const {
    return AgentToolsInstructions::text(configuration.cliPath, true, configuration.offer);
}

std::string AgentToolsInjection::cliInstructions() const {
    return AgentToolsInstructions::text(configuration.cliPath, false, configuration.offer);
}

}  // namespace wendro
