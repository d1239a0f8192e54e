#pragma once

// The six agents served by connectors of their own (Codex, Claude Code, Hermes, Pi, OpenClaw,
// DeepSeek Harness): their connector descriptors and the presence probes that decide whether
// each agent is on this computer, whether the phone may start tasks on it, and what the phone
// is told when something is missing. A probe calls each supplier at most once and never fails;
// suppliers may be called from any thread.

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Dispatch/ConnectorRegistry.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct BuiltInAgentSuppliers {
    using Folder = std::function<std::string()>;
    using Lookup = std::function<std::optional<std::string>()>;

    Folder codexHome;
    Lookup codexExecutable;
    Folder claudeHome;
    Lookup claudeExecutable;
    std::function<bool()> claudeHooksInstalled;
    Folder hermesHome;
    Lookup hermesExecutable;
    Folder piAgentDirectory;
    Lookup piExecutable;
    Folder openClawDirectory;
    Lookup openClawExecutable;
    Folder dshHome;
    Lookup dshInstallation;

    // The standard ones: the agents' folders under the home folder (Claude Code's follows
    // CLAUDE_CONFIG_DIR) and the executable search; Claude hooks count as not installed.
    static BuiltInAgentSuppliers standard();
    // The same over another view of the file system (its home folder and executables); `fs`
    // must outlive the suppliers.
    static BuiltInAgentSuppliers standard(const FileSystemAccess& fs);
};

struct BuiltInAgentPresence {
    static ConnectorProbe probeCodex(const BuiltInAgentSuppliers& s);
    static ConnectorProbe probeClaude(const BuiltInAgentSuppliers& s);
    static ConnectorProbe probeHermes(const BuiltInAgentSuppliers& s);
    static ConnectorProbe probePi(const BuiltInAgentSuppliers& s);
    static ConnectorProbe probeOpenClaw(const BuiltInAgentSuppliers& s);
    static ConnectorProbe probeDsh(const BuiltInAgentSuppliers& s);

    // codex, claude, hermes, pi, openclaw, dsh; each probe holds its own copy of the suppliers.
    static std::vector<ConnectorDescriptor> descriptors(const BuiltInAgentSuppliers& suppliers);

};

}  // namespace wendro
