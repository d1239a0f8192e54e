#pragma once

// What the Claude connector knows of the models: the effort levels the installed claude accepts,
// the executable they were read from, and the newest version seen of each model family. The
// options built from them go to the connector registry; a change there is remembered until the
// next publish.

#include "WendroProtocol/Snapshot.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

class ConnectorRegistry;

class ClaudeModelFacts {
public:
    // True when `a` is a newer version than `b`.
    static bool isNewerVersion(const std::vector<int>& a, const std::vector<int>& b);

    // None while the effort levels are unknown.
    std::optional<std::vector<ModelOption>> modelOptions() const;

    const std::optional<std::string>& effortsBinary() const { return effortsBinary_; }
    void setEffortsBinary(std::optional<std::string> resolved) { effortsBinary_ = std::move(resolved); }
    // The first probe's levels: handed to the registry, and whoever waits for them is woken.
    void setInitialEfforts(std::optional<std::vector<std::string>> levels, ConnectorRegistry& registry);
    // A later probe's levels; the registry hears of them only when they differ.
    void setEfforts(std::optional<std::vector<std::string>> levels, ConnectorRegistry& registry);
    // None once the first probe has finished; else what it completes.
    std::shared_ptr<OneShotContinuation<void>> waitForFirstProbe();

    // Remembers the newest version seen of a model family.
    void recordModel(const std::string& modelID, ConnectorRegistry& registry);

    // Whether the options changed since the last call.
    bool takeModelsChanged() { return std::exchange(modelsChanged_, false); }

private:
    void handToRegistry(ConnectorRegistry& registry);

    std::optional<std::vector<std::string>> supportedEfforts_;
    std::optional<std::string> effortsBinary_;
    bool effortsKnown_ = false;  // the first probe has finished
    std::vector<std::shared_ptr<OneShotContinuation<void>>> probeWaiters_;
    std::map<std::string, std::vector<int>> modelVersions_;
    bool modelsChanged_ = false;
};

}  // namespace wendro
