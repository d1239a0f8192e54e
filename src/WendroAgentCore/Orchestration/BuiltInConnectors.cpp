#include "WendroAgentCore/Orchestration/BuiltInConnectors.hpp"

#include "WendroAgentCore/Orchestration/AcpHubSlot.hpp"
#include "WendroAgentCore/Orchestration/ClaudeCodeSlot.hpp"
#include "WendroAgentCore/Orchestration/CodexAppServerSlot.hpp"
#include "WendroAgentCore/Orchestration/DeepSeekHarnessSlot.hpp"
#include "WendroAgentCore/Orchestration/OpenClawGatewaySlot.hpp"
#include "WendroAgentCore/Orchestration/RunAgentSlots.hpp"
#include "WendroAgentCore/Orchestration/ToolAPISlot.hpp"

namespace wendro {

ConnectorSlots builtInConnectorSlots() {
    ConnectorSlots slots;
    // Each connector fills its slot here and adds its message reader to `slots.readers` in the
    // order Codex, Claude Code, Hermes, Pi, OpenClaw.
    slots.codex = codexSlot();
    slots.claude = claudeCodeSlot();
    slots.pi = piSlot();
    slots.hermes = hermesSlot();
    slots.acp = acpHubSlot();
    slots.readers.push_back(codexMessageReader);
    slots.readers.push_back(claudeMessageReader);
    slots.readers.push_back(hermesMessageReader);
    slots.readers.push_back(piMessageReader);
    OpenClawParts openClaw = openClawGatewayParts();
    slots.openclaw = std::move(openClaw.slot);
    slots.readers.push_back(std::move(openClaw.reader));
    DeepSeekHarnessParts deepSeekHarness = deepSeekHarnessParts();
    slots.dsh = std::move(deepSeekHarness.slot);
    slots.readers.push_back(std::move(deepSeekHarness.reader));
    slots.toolAPI = toolAPIHandler;
    slots.toolAPIErrors = LocalToolAPI::errorResponse;
    return slots;
}

std::vector<ConnectorDescriptor> connectorDescriptors(const ConnectorSlots& slots, const BuiltInAgentSuppliers& suppliers) {
    auto descriptors = BuiltInAgentPresence::descriptors(suppliers);
    for (auto& descriptor : descriptors) {
        if (slots.has(descriptor.kind)) continue;
        descriptor.probe = [probe = std::move(descriptor.probe)] {
            ConnectorProbe result = probe();
            result.canStartTask = false;
            return result;
        };
    }
    return descriptors;
}

}  // namespace wendro
