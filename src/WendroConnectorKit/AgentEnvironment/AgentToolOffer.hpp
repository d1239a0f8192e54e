#pragma once

// What the tools an agent gets in a phone task can do on this host, decided once from the host's
// identity. Every text the agent reads follows it: the appended prompt, the tool command line's
// help, the MCP server's instructions and tool list, and the tool API's refusals.

namespace wendro {

struct HostIdentity;

struct AgentToolOffer {
    bool previews = false;          // web pages and static folders shared through the relay
    bool compressesVideos = false;  // videos re-encoded to fit before they are sent

    static AgentToolOffer of(const HostIdentity& host);
    // The offer of the identity this program announces.
    static AgentToolOffer thisHost();

    bool operator==(const AgentToolOffer&) const = default;
};

}  // namespace wendro
