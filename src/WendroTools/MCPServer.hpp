#pragma once

// `wendro mcp`: an MCP server on standard input and output with five tools that share work with
// the user's phone through the tools service. JSON-RPC 2.0, one message per line; every line is
// handled in a task of its own and replies go out whole, in the order they are ready.

#include "WendroConnectorKit/AgentEnvironment/AgentToolOffer.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroTools/ToolsClient.hpp"
#include "WendroTools/ToolsEnvironment.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace wendro {

class MCPArgumentError : public std::runtime_error {
public:
    explicit MCPArgumentError(std::string messageValue) : std::runtime_error(messageValue), message(std::move(messageValue)) {}
    std::string message;
};

class MCPServer {
public:
    // Every text the server gives the agent is English, as its tools' descriptions are.
    static constexpr const char* defaultUnavailableReason =
        "wendro works only in a task that Wendro started from the phone (WENDRO_TOOLS_URL / WENDRO_TASK_TOKEN are "
        "missing).";
    static constexpr const char* latestProtocolVersion = "2025-06-18";
    // A longer input line is dropped unread; its reader passes `overlongLine` in its place.
    static constexpr std::size_t maxLineBytes = 4 * 1024 * 1024;
    static constexpr std::string_view overlongLine{"\0overlong", 9};

    std::string version;
    std::shared_ptr<ToolsService> service;  // none outside a task: every tool call says so
    std::string unavailableReason = defaultUnavailableReason;
    LocalContext local;
    std::optional<std::string> cliPath;
    AgentToolOffer offer = AgentToolOffer::thisHost();  // no preview tools where the host has none
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<void(const std::string&)> log;

    // Returns once `lines` is closed and every request read so far has been answered.
    boost::asio::awaitable<void> run(std::shared_ptr<Channel<std::string>> lines,
                                     std::function<void(const std::string&)> write) const;
    // The reply to one line, if it gets one.
    boost::asio::awaitable<std::optional<nlohmann::json>> handleLine(std::string line) const;

    static nlohmann::json initializeResult(const nlohmann::json* params, const std::optional<std::string>& cliPath,
                                           const std::string& version, const AgentToolOffer& offer);
    // The tools the offer allows, in their fixed order.
    static nlohmann::json toolDefinitions(const AgentToolOffer& offer);
    // Ends with the new share's id, and the tool that stops it where the offer has one for its kind.
    static std::string shareText(const Artifact& artifact, std::chrono::system_clock::time_point now,
                                 const AgentToolOffer& offer);
    static std::string listText(const std::vector<Artifact>& artifacts, std::chrono::system_clock::time_point now);

private:
    boost::asio::awaitable<nlohmann::json> callTool(const nlohmann::json& id, const nlohmann::json* params) const;
    // The text of the tool's result and whether it is an error.
    boost::asio::awaitable<std::pair<std::string, bool>> runTool(const std::string& name,
                                                                 const nlohmann::json& arguments) const;
};

}  // namespace wendro
