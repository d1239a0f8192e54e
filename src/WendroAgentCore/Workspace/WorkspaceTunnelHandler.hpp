#pragma once

// Serves one tunnel of the workspace preview: the phone's request frames become workspace
// requests for the routes, each answered in a task of its own; WebSocket frames go to the
// socket handlers the routes open. Requests pass through unopened: only the routes open the
// sealed envelope. Bodies still arriving are bounded in count, bytes and idle time, so the
// relay cannot make the computer hold memory without end.

#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroAgentCore/Previews/PreviewTunnelHandler.hpp"
#include "WendroAgentCore/Workspace/WorkspaceEndpoints.hpp"
#include "WendroAgentCore/Workspace/WorkspaceHTTP.hpp"
#include "WendroAgentCore/Workspace/WorkspaceSocket.hpp"

#include <map>
#include <memory>

namespace wendro {

// Delivers one reply as tunnel frames: the head, the body in data frames, then end (or, for a
// stream that failed, error). Stops at the first frame the sink refuses; never throws.
asio::awaitable<void> deliverWorkspaceReply(WorkspaceHTTPResponse reply, std::int64_t id,
                                            std::shared_ptr<PreviewFrameSink> sink);

class WorkspaceTunnelHandler final : public PreviewTunnelHandler,
                                     public Actor,
                                     public std::enable_shared_from_this<WorkspaceTunnelHandler> {
public:
    static constexpr std::size_t maxBodyBytes = 16'777'216;
    static constexpr std::size_t maxPending = 32;
    static constexpr std::size_t maxPendingBytes = 33'554'432;
    static constexpr std::chrono::seconds pendingIdle{60};

    static std::shared_ptr<WorkspaceTunnelHandler> make(const asio::any_io_executor& executor,
                                                        std::shared_ptr<PreviewFrameSink> sink, WorkspaceEndpoints routes,
                                                        Clock& clock);

    asio::awaitable<void> handle(PreviewTunnelFrame frame) override;
    asio::awaitable<void> shutdown() override;

    // The path and the decoded query of a frame's target.
    static std::pair<std::string, std::map<std::string, std::string>> splitTarget(std::string_view target);

private:
    struct Pending {
        WorkspaceHTTPRequest request;
        Clock::SteadyTime lastActive;
    };
    struct Run {
        std::uint64_t token = 0;
        TaskHandle task;
    };

    WorkspaceTunnelHandler(const asio::any_io_executor& executor, std::shared_ptr<PreviewFrameSink> sink,
                           WorkspaceEndpoints routes, Clock& clock);

    asio::awaitable<void> handleHere(PreviewTunnelFrame frame);
    void startRequest(std::int64_t id);
    void finished(std::int64_t id, std::uint64_t token);
    void respond(std::int64_t id, WorkspaceHTTPResponse response);
    void openSocket(std::int64_t id, const std::string& target);
    void dropIdlePending();
    std::size_t pendingBytes() const;

    const asio::any_io_executor executor_;
    const std::shared_ptr<PreviewFrameSink> sink_;
    const std::shared_ptr<const WorkspaceEndpoints> routes_;
    Clock& clock_;
    std::map<std::int64_t, Pending> pending_;
    std::map<std::int64_t, Run> running_;
    std::uint64_t nextToken_ = 0;
    std::map<std::int64_t, std::shared_ptr<WorkspaceSocketHandler>> sockets_;
    bool isShutDown_ = false;
};

}  // namespace wendro
