#pragma once

// `wendro agent list` and `wendro agent check <id> [--prompt 文字]`: the ACP agents discovery
// finds, and one agent started in a private scratch folder for its handshake (and, with a
// prompt, one real turn). Needs no daemon.

#include "WendroConnectorKit/AgentClientProtocol/AcpConnector.hpp"
#include "WendroConnectors/Acp/AcpDiscovery.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendro::AcpAgentCommand {

struct Context {
    std::function<AcpDiscoveryResult()> discover;
    std::function<std::map<std::string, bool>()> enabledOverrides;  // the user's switches
    std::function<std::shared_ptr<AgentProcessLauncher>(const AcpLaunchRequest&)> launcher;
    std::function<void(const std::string&)> output;  // one line each
    std::function<void(const std::string&)> error;
    std::string home;        // where the manifest folder and the reverse socket are
    Clock* clock = nullptr;  // required: the turn's limit and its progress lines

    // Discovery of ~/.wendro/agents with the built-in table, the standard launcher, standard
    // output and error; no switches (the caller reads its own).
    static Context standard(Clock& clock);
};

inline constexpr double initializeTimeout = AcpClient::initializeTimeout;
inline constexpr double promptTimeout = 300;
inline constexpr std::int64_t progressInterval = 10;  // seconds between "still waiting" lines of a turn

// 0 success, 1 a failed check, 2 a usage error (an id no agent has among them). Throws only
// std::invalid_argument, without a clock.
asio::awaitable<std::int32_t> run(std::vector<std::string> arguments, Context context);
// The same on a loop of its own, for the command line.
std::int32_t runBlocking(const std::vector<std::string>& arguments, Context context);

void list(const Context& context);
asio::awaitable<std::int32_t> check(std::string id, std::optional<std::string> prompt, Context context);

}  // namespace wendro::AcpAgentCommand
