#include "WendroAgentCore/Orchestration/BuiltInAgents.hpp"

#include "WendroConnectors/Acp/AcpAgent.hpp"
#include "WendroConnectors/Claude/ClaudeAgent.hpp"
#include "WendroConnectors/Codex/CodexAgent.hpp"
#include "WendroConnectors/Dsh/DshAgent.hpp"
#include "WendroConnectors/Hermes/HermesAgent.hpp"
#include "WendroConnectors/OpenClaw/OpenClawAgent.hpp"
#include "WendroConnectors/OpenCode/OpenCodeAgent.hpp"
#include "WendroConnectors/OpenCode/OpenCodeSessionReader.hpp"
#include "WendroConnectors/Pi/PiAgent.hpp"

#include <algorithm>

namespace wendro {

namespace {

// The ACP agents are found by discovery and share one row, which their built-in members add to.
BuiltInAgent acpAgents() {
    BuiltInAgent row = acpAgent({{OpenCodeSessionReader::connectorId, &OpenCodeAgent::sessionDatabase}});
    OpenCodeAgent::addTo(row);
    return row;
}

std::vector<BuiltInAgent> makeTable() {
    return {codexAgent(), claudeAgent(), hermesAgent(), piAgent(), openClawAgent(), dshAgent(), acpAgents()};
}

}  // namespace

const std::vector<BuiltInAgent>& builtInAgents() {
    static const std::vector<BuiltInAgent> table = makeTable();
    return table;
}

const BuiltInAgent* builtInAgent(ConnectorKind kind, const std::vector<BuiltInAgent>& agents) {
    auto it = std::find_if(agents.begin(), agents.end(), [kind](const BuiltInAgent& row) { return row.kind == kind; });
    return it == agents.end() ? nullptr : &*it;
}

AgentCapabilityTable agentCapabilities(const std::vector<BuiltInAgent>& agents) {
    AgentCapabilityTable table;
    for (const BuiltInAgent& row : agents) table.emplace(row.kind, row.capabilities);
    return table;
}

std::map<ConnectorKind, std::string> agentNotificationNames(const std::vector<BuiltInAgent>& agents) {
    std::map<ConnectorKind, std::string> names;
    for (const BuiltInAgent& row : agents)
        if (!row.notificationName.empty()) names.emplace(row.kind, row.notificationName);
    return names;
}

std::optional<DesktopResumeCommand> desktopResumeCommand(const TaskRecord& task, const DesktopResume::Finders& finders,
                                                         const std::vector<BuiltInAgent>& agents) {
    const BuiltInAgent* row = builtInAgent(connectorKind(task.source), agents);
    if (!row || !row->resume) return std::nullopt;
    std::optional<std::string> program;
    if (finders.program) program = finders.program(task.source);
    else if (row->locate) program = row->locate(FileSystemAccess::standard());
    if (!program) return std::nullopt;
    return row->resume(task, *program, finders);
}

}  // namespace wendro
