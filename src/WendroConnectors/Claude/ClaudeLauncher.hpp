#pragma once

// Starts claude for a phone turn: finds the executable, checks the project folder, writes the
// private MCP configuration when the turn gets the host's tools, and spawns `claude -p` in
// stream-JSON mode with pipes for its standard input and output. What the process says after
// that is the connector's to read.

#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/AgentEnvironment/DirectoryProbe.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectors/Claude/ClaudeToolsInjection.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

struct ClaudeLaunchSpec {
    std::optional<std::string> resume;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<AgentToolsInjection> injection;
};

class ClaudeLauncher {
public:
    struct Spawned {
        ChildProcess child;
        // The token travels in a private file that lives as long as the process that reads it.
        std::optional<ClaudeMCPConfigFile> mcpConfig;
    };

    // `mcpConfigDirectory`: where the MCP configuration files live, a folder of the daemon's own
    // runtime folder (without it a launch with tools fails);
    // `environment`: what claude starts with, default the daemon's own.
    ClaudeLauncher(std::function<std::optional<std::string>()> binary, std::optional<DirectoryProbe> directoryProbe,
                   std::optional<std::string> mcpConfigDirectory,
                   std::optional<std::map<std::string, std::string>> environment);

    // Both the executable's lookup and the folder check are there.
    bool complete() const { return binary_ && directoryProbe_; }
    // The claude executable, looked up anew at every call.
    std::optional<std::string> binary() const { return binary_(); }

    static std::vector<std::string> commandLine(const ClaudeLaunchSpec& spec, const std::optional<std::string>& mcpConfigPath);
    // Throws ConnectorError when there is no claude, the folder cannot be used, the configuration
    // cannot be written or the process cannot start.
    asio::awaitable<Spawned> spawn(const ClaudeLaunchSpec& spec, const std::string& projectPath);

private:
    std::function<std::optional<std::string>()> binary_;
    std::optional<DirectoryProbe> directoryProbe_;
    std::optional<std::string> mcpConfigDirectory_;
    std::optional<std::map<std::string, std::string>> environment_;
};

}  // namespace wendro
