#include "WendroAgentCore/Orchestration/BuiltInAgents.hpp"

#include "WendroConnectors/Codex/CodexAppServerSlot.hpp"
#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"
#include "WendroConnectors/Acp/AcpHubSlot.hpp"
#include "WendroConnectors/Claude/ClaudeCodeSlot.hpp"
#include "WendroConnectors/Claude/ClaudePaths.hpp"
#include "WendroConnectors/Claude/ClaudePresence.hpp"
#include "WendroConnectors/Claude/ClaudeResume.hpp"
#include "WendroConnectors/Codex/CodexPaths.hpp"
#include "WendroConnectors/Codex/CodexPresence.hpp"
#include "WendroConnectors/Codex/CodexResume.hpp"
#include "WendroConnectors/Dsh/DeepSeekHarnessSlot.hpp"
#include "WendroConnectors/Dsh/DshPresence.hpp"
#include "WendroConnectors/Hermes/HermesPaths.hpp"
#include "WendroConnectors/Hermes/HermesPresence.hpp"
#include "WendroConnectors/Hermes/HermesResume.hpp"
#include "WendroConnectors/Hermes/HermesSlot.hpp"
#include "WendroConnectors/OpenClaw/OpenClawGatewaySlot.hpp"
#include "WendroConnectors/OpenClaw/OpenClawPaths.hpp"
#include "WendroConnectors/OpenClaw/OpenClawPresence.hpp"
#include "WendroConnectors/OpenClaw/OpenClawResume.hpp"
#include "WendroConnectors/OpenCode/OpenCodeResume.hpp"
#include "WendroConnectors/OpenCode/OpenCodeSessionReader.hpp"
#include "WendroConnectors/Pi/PiPaths.hpp"
#include "WendroConnectors/Pi/PiPresence.hpp"
#include "WendroConnectors/Pi/PiResume.hpp"
#include "WendroConnectors/Pi/PiSlot.hpp"

#include <algorithm>

namespace wendro {

namespace {

std::vector<BuiltInAgent> makeTable() {
    std::vector<BuiltInAgent> rows;
    rows.push_back({
        .kind = ConnectorKind::codex,
        .displayName = "Codex",
        .defaultEnabled = true,
        .reportsWhenUnavailable = true,
        .presence = &CodexPresence::probe,
        .watched = &CodexPresence::watched,
        .locate = [](const FileSystemAccess& fs) { return CodexPaths::findExecutable(fs); },
        .resume = &CodexResume::command,
        .resumesAtComputer = true,
        .slot = codexSlot,
        .shutdownOrder = 2,
        .capabilities = {.autoApprove = true, .images = true, .deletesDesktopSessions = true},
        .notificationName = "Codex",
    });
    rows.push_back({
        .kind = ConnectorKind::claude,
        .displayName = "Claude Code",
        .defaultEnabled = true,
        .reportsWhenUnavailable = true,
        .presence = &ClaudePresence::probe,
        .watched = &ClaudePresence::watched,
        .locate = [](const FileSystemAccess& fs) { return ClaudePaths::findExecutable(fs); },
        .resume = &ClaudeResume::command,
        .resumesAtComputer = true,
        .slot = claudeCodeSlot,
        // First: the hook requests it holds are answered before anything else stops.
        .shutdownOrder = 1,
        .capabilities = {.autoApprove = true, .images = true, .deletesDesktopSessions = true},
        .notificationName = "Claude",
    });
    rows.push_back({
        .kind = ConnectorKind::hermes,
        .displayName = "Hermes",
        .defaultEnabled = true,
        .reportsWhenUnavailable = false,
        .presence = &HermesPresence::probe,
        .watched = &HermesPresence::watched,
        .locate = [](const FileSystemAccess& fs) { return HermesPaths::locateExecutable(fs); },
        .resume = &HermesResume::command,
        .resumesAtComputer = true,
        .slot = hermesSlot,
        .shutdownOrder = 4,
        .capabilities = {.autoApprove = false, .images = false, .deletesDesktopSessions = false},
        .notificationName = "Hermes",
    });
    rows.push_back({
        .kind = ConnectorKind::pi,
        .displayName = "Pi",
        .defaultEnabled = true,
        .reportsWhenUnavailable = false,
        .presence = &PiPresence::probe,
        .watched = &PiPresence::watched,
        .locate = [](const FileSystemAccess& fs) { return PiPaths::locateExecutable(fs); },
        .resume = &PiResume::command,
        .resumesAtComputer = true,
        .slot = piSlot,
        .shutdownOrder = 3,
        .capabilities = {.autoApprove = false, .images = false, .deletesDesktopSessions = false},
        .notificationName = "Pi",
    });
    rows.push_back({
        .kind = ConnectorKind::openclaw,
        .displayName = "OpenClaw",
        .defaultEnabled = false,
        .reportsWhenUnavailable = false,
        .presence = &OpenClawPresence::probe,
        .watched = &OpenClawPresence::watched,
        .locate = [](const FileSystemAccess& fs) { return OpenClawPaths::locateExecutable(fs); },
        .resume = &OpenClawResume::command,
        .resumesAtComputer = true,
        .slot = openClawGatewaySlot,
        .shutdownOrder = 6,
        .capabilities = {.autoApprove = false, .images = false, .deletesDesktopSessions = false, .startsWithoutFolder = true},
        .notificationName = "OpenClaw",
    });
    rows.push_back({
        .kind = ConnectorKind::dsh,
        .displayName = "DeepSeek Harness",
        .defaultEnabled = true,
        .reportsWhenUnavailable = false,
        .presence = &DshPresence::probe,
        .watched = &DshPresence::watched,
        .locate = {},  // found by its installation probe
        .resume = {},
        .resumesAtComputer = false,
        .slot = deepSeekHarnessSlot,
        .shutdownOrder = 7,
        .capabilities = {.autoApprove = false, .images = false, .deletesDesktopSessions = false},
        .notificationName = "DeepSeek Harness",
    });
    // The ACP agents are found by discovery and have rows of their own; of them only OpenCode's
    // sessions can be continued at the computer.
    rows.push_back({
        .kind = ConnectorKind::acp,
        .displayName = "Agent",
        .defaultEnabled = true,
        .reportsWhenUnavailable = false,
        .presence = {},
        .watched =
            [](const AgentPresence::Context& where) {
                return AgentBinary::watchedPaths({std::string(OpenCodeSessionReader::installDirectory)}, *where.fs);
            },
        .locate = [](const FileSystemAccess& fs) { return OpenCodeSessionReader::locateExecutable(fs); },
        .locatedAgentName = std::string(OpenCodeSessionReader::displayName),
        .resume = &OpenCodeResume::command,
        .resumesAtComputer = false,
        .slot =
            [] {
                return acpHubSlot(
                    {{OpenCodeSessionReader::connectorId, [](const std::string& home, std::shared_ptr<BlockingPool> pool) {
                          return std::shared_ptr<AgentSessionDatabase>(std::make_shared<OpenCodeSessionReader>(
                              OpenCodeSessionReader::defaultDatabasePath(home), std::move(pool)));
                      }}});
            },
        .shutdownOrder = 5,
        .capabilities = {.autoApprove = false, .images = true, .deletesDesktopSessions = false},
    });
    return rows;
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
