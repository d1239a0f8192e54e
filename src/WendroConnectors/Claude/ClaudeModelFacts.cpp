#include "WendroConnectors/Claude/ClaudeModelFacts.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectors/Claude/ClaudeSessionHistory.hpp"

#include <utility>

namespace wendro {

bool ClaudeModelFacts::isNewerVersion(const std::vector<int>& a, const std::vector<int>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return a[i] > b[i];
    return a.size() > b.size();
}

std::optional<std::vector<ModelOption>> ClaudeModelFacts::modelOptions() const {
    if (!supportedEfforts_) return std::nullopt;
    std::vector<ModelOption> options;
    for (const ClaudeModelFamily& family : ClaudeSessionHistory::modelFamilies) {
        ModelOption option;
        option.id = std::string(family.id);
        option.displayName = std::string(family.displayName);
        if (auto version = modelVersions_.find(option.id); version != modelVersions_.end()) {
            std::string joined;
            for (int part : version->second) joined += (joined.empty() ? "" : ".") + std::to_string(part);
            option.displayName += " " + joined;
        }
        if (family.offersEfforts) option.efforts = supportedEfforts_;
        options.push_back(std::move(option));
    }
    return options;
}

void ClaudeModelFacts::handToRegistry(ConnectorRegistry& registry) {
    if (registry.setModels(modelOptions(), ConnectorKind::claude)) modelsChanged_ = true;
}

void ClaudeModelFacts::setInitialEfforts(std::optional<std::vector<std::string>> levels, ConnectorRegistry& registry) {
    supportedEfforts_ = std::move(levels);
    handToRegistry(registry);
    effortsKnown_ = true;
    for (auto& waiter : std::exchange(probeWaiters_, {})) waiter->resumeReturning();
}

void ClaudeModelFacts::setEfforts(std::optional<std::vector<std::string>> levels, ConnectorRegistry& registry) {
    if (levels == supportedEfforts_) return;
    supportedEfforts_ = std::move(levels);
    handToRegistry(registry);
}

std::shared_ptr<OneShotContinuation<void>> ClaudeModelFacts::waitForFirstProbe() {
    if (effortsKnown_) return nullptr;
    auto waiter = OneShotContinuation<void>::create();
    probeWaiters_.push_back(waiter);
    return waiter;
}

void ClaudeModelFacts::recordModel(const std::string& modelID, ConnectorRegistry& registry) {
    auto match = ClaudeSessionHistory::modelFamily(modelID);
    if (!match || !match->version) return;
    auto known = modelVersions_.find(match->family);
    if (known != modelVersions_.end() && !isNewerVersion(*match->version, known->second)) return;
    modelVersions_[match->family] = *match->version;
    if (!modelOptions()) return;
    handToRegistry(registry);
}

}  // namespace wendro
