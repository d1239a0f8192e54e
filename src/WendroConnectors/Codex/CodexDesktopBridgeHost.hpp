#pragma once

// The Codex desktop bridge: stands in for the `codex app-server` child of the Codex desktop app.
// It runs the real Codex command with the app's arguments, relays the app's JSON-RPC lines to
// it through the router, and serves a loopback endpoint (bearer token in connection.json, in a
// private folder) through which the daemon becomes a second client of the same app-server.

#include "WendroConnectorKit/Transport/LineSplitter.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroConnectors/Codex/CodexBridgeDescriptor.hpp"
#include "WendroConnectors/Codex/CodexBridgeRouter.hpp"
#include "WendroConnectors/Codex/CodexProcessLauncher.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

// Splits a byte stream into lines at "\n" (a "\r" before it stays); a line longer than the
// limit is dropped whole, also when it arrives in many pieces.
class CodexBridgeLineAssembler {
public:
    static constexpr std::size_t maxLineBytes = 16'777'216;
    explicit CodexBridgeLineAssembler(std::size_t limit = maxLineBytes)
        : limit_(limit), lines_(limit, LineSplitter::Overlong::skipToLineFeed) {}
    std::vector<std::string> feed(std::string_view bytes);

private:
    std::size_t limit_;
    LineSplitter lines_;
};

class CodexDesktopBridgeHost : public std::enable_shared_from_this<CodexDesktopBridgeHost> {
public:
    static constexpr std::size_t maxBodyBytes = 16'777'216;
    static constexpr std::size_t maxQueuedMessages = 512;
    static constexpr std::size_t maxQueuedBytes = 33'554'432;
    static constexpr double pollHoldSeconds = 20;
    // Never passed on to the real command.
    static constexpr std::string_view removedVariables[] = {"CODEX_CLI_PATH", "WENDRO_CODEX_REAL_CLI",
                                                            "WENDRO_CODEX_BRIDGE_DIRECTORY"};

    struct Options {
        std::string executable;                          // the real Codex command
        std::vector<std::string> arguments;              // the desktop app's, unchanged
        std::map<std::string, std::string> environment;  // before the clean-up
        std::filesystem::path directory = defaultDirectory();
        int desktopInput = 0;    // the desktop app's lines in
        int desktopOutput = 1;   // and out
        Clock* clock = nullptr;  // required
    };

    static std::shared_ptr<CodexDesktopBridgeHost> create(boost::asio::any_io_executor executor, Options options);
    ~CodexDesktopBridgeHost();

    // Runs until the real command ends; returns its exit status. Throws when the folder is not
    // private, or the command or the server cannot be started.
    boost::asio::awaitable<std::int32_t> run();

    const std::string& instance() const { return instance_; }
    const std::string& token() const { return token_; }
    std::optional<std::uint16_t> port() const { return port_; }
    // Whether a daemon's /poll is waiting for a message.
    bool holdsPoll() const { return pollHold_ && !pollHold_->box->isFinished(); }

    // <data folder>/codex-desktop-bridge.
    static std::filesystem::path defaultDirectory();
    static std::optional<CodexBridgeDescriptor> readDescriptor(const std::filesystem::path& directory) {
        return CodexBridgeDescriptor::load(directory);
    }
    static std::map<std::string, std::string> cleanedEnvironment(std::map<std::string, std::string> environment);

    // The HTTP interface, as the server calls it.
    boost::asio::awaitable<LocalHookServer::Reply> handle(LocalHookServer::Request request);

    struct Impl;

private:
    CodexDesktopBridgeHost(boost::asio::any_io_executor executor, Options options);

    boost::asio::awaitable<void> readDesktop();
    boost::asio::awaitable<void> readUpstream(std::shared_ptr<CodexProcessHandle> process);
    boost::asio::awaitable<void> writeDesktop();
    boost::asio::awaitable<bool> deliver(std::vector<CodexBridgeRouter::Delivery> deliveries);
    void enqueueForAgent(const JSONValue& message, std::size_t size);
    void publishIfReady();
    void prepareDirectory() const;
    void removeDescriptor() const;
    LocalHookServer::Reply connect();
    boost::asio::awaitable<LocalHookServer::Reply> send(const std::string& body);
    LocalHookServer::Reply poll(const std::string& body);

    boost::asio::any_io_executor executor_;
    Options options_;
    std::string instance_;
    std::string token_;
    CodexBridgeRouter router_;
    std::shared_ptr<CodexProcessHandle> process_;
    std::shared_ptr<LocalHookServer> server_;
    std::optional<std::uint16_t> port_;
    bool published_ = false;
    std::deque<JSONValue> agentQueue_;
    std::size_t agentQueueBytes_ = 0;
    std::shared_ptr<LocalHookServer::Hold> pollHold_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wendro
