#pragma once

// The loopback HTTP API that agents of phone tasks call back into (`wendro share`, the MCP
// server): five POST routes under /v1/share/, each naming its task by a bearer token from the
// host's task-token registry. Every request is held while a task of its own works it out, and
// answered 504 after 150 seconds while that work goes on. Where the host offers no preview
// sharing (this Linux host), the preview route is refused as switched off.

#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroAgentCore/Previews/PreviewManager.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wendro {

namespace asio = boost::asio;

class ArtifactService;
class Clock;
class TaskContextRegistry;
class TaskStore;

// A preview this API shared, as the host is told of it.
struct PreviewShareEvent {
    std::string taskId;
    Artifact artifact;
    PreviewOrigin origin;
};

class LocalToolAPI {
public:
    // The host's preview sharing at the moment of the call; none where it offers none.
    using PreviewsProvider = std::function<asio::awaitable<std::shared_ptr<PreviewSharing>>()>;
    // Told of each preview shared; returns at once.
    using PreviewShared = std::function<void(PreviewShareEvent)>;

    static constexpr double holdTimeout = 150.0;
    static constexpr std::size_t maxBodyBytes = 65'536;
    static constexpr double defaultResolveWait = 5.0;

    // A refusal of this API: the status and the text sent back, with the same in English.
    class ToolError : public std::runtime_error {
    public:
        ToolError(int statusValue, std::string messageValue, std::string englishValue)
            : std::runtime_error(messageValue), status(statusValue), message(std::move(messageValue)),
              english(std::move(englishValue)) {}
        int status;
        std::string message;
        std::string english;
    };

    struct Dependencies {
        asio::any_io_executor executor;  // the main context: the store and the service live there
        std::shared_ptr<TaskContextRegistry> registry;
        std::shared_ptr<TaskStore> store;
        std::unique_ptr<ArtifactService> artifacts;
        // Whether the host holds relay credentials now.
        std::function<asio::awaitable<bool>()> isPaired;
        PreviewsProvider previews{};  // empty: never any
        PreviewShared previewShared{};
        std::string home;  // what a leading "~" of a folder stands for
        Clock* clock = nullptr;
        double resolveWait = defaultResolveWait;
    };

    explicit LocalToolAPI(Dependencies dependencies);

    // The tool server's handler: always a hold, never an immediate answer.
    asio::awaitable<LocalHookServer::Reply> handle(LocalHookServer::Request request) const;
    LocalHookServer::Handler handler() const;
    // {"error": message} as JSON with the status; also the server's own refusals.
    static LocalHookServer::Response errorResponse(int status, const std::string& message);
    // The same with the refusal's English text beside it.
    static LocalHookServer::Response refusalResponse(int status, const std::string& message, const std::string& english);
    // The tool server's settings under the host data folder: no port file, no secret, 64 KiB bodies.
    static LocalHookServer::Settings serverSettings(const std::filesystem::path& dataFolder);

    // The token of an "authorization" header value, none when it carries none.
    static std::optional<std::string> bearerToken(std::optional<std::string> header);
    // The response for one request, after the hold was given.
    asio::awaitable<LocalHookServer::Response> respond(LocalHookServer::Request request) const;

private:
    asio::awaitable<std::shared_ptr<PreviewSharing>> previews() const;
    asio::awaitable<LocalHookServer::Response> sharePreview(std::string taskId, const LocalHookServer::Request& request) const;
    asio::awaitable<LocalHookServer::Response> stopShare(std::string taskId, const LocalHookServer::Request& request) const;
    asio::awaitable<LocalHookServer::Response> route(std::string_view route, std::string taskId,
                                                     const LocalHookServer::Request& request) const;
    std::shared_ptr<const Dependencies> d_;
};

}  // namespace wendro
