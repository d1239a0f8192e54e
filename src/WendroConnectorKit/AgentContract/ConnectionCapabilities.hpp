#pragma once

// What an agent's connection may offer the host's orchestration beyond AgentConnection; the
// orchestration asks a built connection for each by type and serves what it finds. Each is
// used on the main context; operations never throw unless they say so.

#include "WendroConnectorKit/AgentContract/AgentCommandLine.hpp"
#include "WendroConnectorKit/AgentContract/AgentManifestProblem.hpp"
#include "WendroConnectorKit/AgentContract/AgentSlot.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

struct ConnectorParts;

// A connection that runs the agents found rather than listed, each under a row of its own.
class AgentHub {
public:
    virtual ~AgentHub() = default;
    // The host's active flag; the change to false ends every agent process.
    virtual asio::awaitable<void> setActive(bool active) = 0;
    virtual asio::awaitable<std::set<std::string>> runningAgentIds() = 0;
    virtual asio::awaitable<void> refreshSessionLists() = 0;
    // The definitions the last applied discovery rejected.
    virtual const std::vector<AgentManifestProblem>& manifestProblems() const = 0;
    // Discovery again, for agent programs installed or removed since the last one; the hub
    // changes only when the result differs. Returns at once.
    virtual void recheckPrograms() = 0;
    // Discovery again, as recheckPrograms; returns once its result (and that of a discovery
    // asked for meanwhile) has been applied.
    virtual asio::awaitable<void> discover() = 0;
};

// A connection linked to a local web host of its agent, with an agent it runs embedded.
class EmbeddedAgentHost {
public:
    virtual ~EmbeddedAgentHost() = default;
    virtual asio::awaitable<void> stopEmbeddedAgent() = 0;
    // The web host's port; none while no web host is linked.
    virtual asio::awaitable<std::optional<int>> webPort() = 0;
};

// A connection that answers its agent's hook requests.
class HookEndpoint {
public:
    virtual ~HookEndpoint() = default;
    // A request that passed the hook server's checks.
    virtual asio::awaitable<LocalHookServer::Reply> handleHookRequest(LocalHookServer::Request request) = 0;
};

// This program's hooks in an agent's settings, and the loopback server its connection answers
// them on; a slot extension.
struct AgentHooks final : SlotExtension {
    // Brings hooks that are installed up to the current script, before each start; true when it
    // rewrote anything. Throws when the agent's settings cannot be read or written.
    std::function<bool(const ConnectorParts&)> upgrade{};
    // Installs or removes them; none on success, else the text for the user. Empty: neither.
    std::function<std::optional<std::string>(bool install)> setInstalled{};
    // Whether they are installed where setInstalled puts them.
    std::function<bool()> installed{};
    // What the user's messages call them.
    std::string name{};
    // The hook server of one run of a connection that is a HookEndpoint, its files in the data
    // folder: requests reach `endpoint` while it lives. Empty: no server.
    std::function<std::shared_ptr<LocalHookServer>(
        const asio::any_io_executor& executor, const std::filesystem::path& dataFolder, std::weak_ptr<HookEndpoint> endpoint)>
        server{};

    // At the command line, in the agent's settings for the user's environment.
    struct CommandLine {
        // Installs them where the agent is set up for the user and they are missing, saying so;
        // true when it installed them now.
        std::function<bool(const CommandLineSetup&)> install{};
        // Removes them where they are installed, saying so.
        std::function<void(const CommandLineSetup&)> uninstall{};
        // How the agent's row's summary starts while they are missing, and what the command line
        // shows in its place.
        std::string_view missingSummary{};
        std::function<std::string_view(const CommandLineSetup&)> missingHere{};
    };
    CommandLine commandLine{};
};

}  // namespace wendro
