#pragma once

// Which ACP agents this host can offer and how each starts: the user's manifests in a folder
// (one "<id>.json" per agent, checked rule by rule) and the rows of the built-in registry whose
// programs are installed. A pure computation over the file system; it keeps nothing between runs.

#include "WendroConnectorKit/AgentClientProtocol/AcpAgentSpec.hpp"
#include "WendroConnectorKit/AgentContract/AgentManifestProblem.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace wendro {

// A manifest the check rejected, with the reason shown to the user.
using AcpManifestProblem = AgentManifestProblem;

// One row of the built-in registry of agent programs.
struct AcpRegistryEntry {
    std::string id;
    std::string name;
    std::vector<std::string> binaries;  // candidate names, preferred first
    std::vector<std::string> args;      // the arguments of the ACP mode
    bool defaultEnabled = true;
    // The npm package that must own the executable (a same-named program from elsewhere is
    // another vendor's tool).
    std::optional<std::string> npmPackage;
    std::optional<std::string> website;  // https only; nothing reads it
    bool operator==(const AcpRegistryEntry&) const = default;

    using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

    // Keeps the website only when it is an https link.
    static AcpRegistryEntry make(std::string id, std::string name, std::vector<std::string> binaries,
                                 std::vector<std::string> args, std::optional<std::string> npmPackage,
                                 std::optional<std::string> website);
    // Where the row's program is installed (the path the lookup gave), or nothing.
    std::optional<std::string> resolveExecutable(const Lookup& lookup) const;
};

struct AcpDiscoveryResult {
    std::vector<AcpAgentSpec> agents;          // by name, then id
    std::vector<AcpManifestProblem> problems;  // in the order of the file names
    bool operator==(const AcpDiscoveryResult&) const = default;
};

namespace AcpDiscovery {

using Lookup = AcpRegistryEntry::Lookup;

// The kinds of the built-in connectors and the ids of their ACP adapters: no manifest may take
// them, and no registry row with one is offered.
const std::set<std::string>& reservedIds();
// Registry rows offered as the host's own agents (origin builtin); no manifest may take them.
const std::set<std::string>& builtinAgentIds();

// ~/.wendro/agents
std::filesystem::path defaultDirectory();

// The standard lookup: the agent-executable folders (and ~/.opencode/bin for opencode), never PATH.
std::optional<std::string> locateExecutable(const std::string& name);

AcpDiscoveryResult discover(const std::filesystem::path& folder, const std::vector<AcpRegistryEntry>& entries,
                            const Lookup& lookup);

std::variant<AcpAgentSpec, AcpManifestProblem> validateManifest(const std::filesystem::path& file, const Lookup& lookup);

}  // namespace AcpDiscovery

// The 38 agent programs the host knows, ascending by id; built once.
namespace AcpRegistrySnapshot {
const std::vector<AcpRegistryEntry>& entries();
}

}  // namespace wendro
