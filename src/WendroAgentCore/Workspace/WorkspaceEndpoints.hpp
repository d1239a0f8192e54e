#pragma once

// The routes of the phone's workspace channel. Every request passes one gate (an end-to-end
// pairing, GET or POST, a sealed body made for this path, fresh and never seen before); then
// its route runs, checks the arming window before anything that changes the computer, runs the
// file work on the workspace executor and answers sealed for the request. Failures reach the
// phone sealed; only what cannot be sealed for it is a plain refusal with a status.

#include "WendroProtocol/WorkspaceRecords.hpp"
#include "WendroAgentCore/Terminals/TerminalSessions.hpp"
#include "WendroAgentCore/Workspace/RemoteControlSealing.hpp"
#include "WendroAgentCore/Workspace/WorkspaceArm.hpp"
#include "WendroAgentCore/Workspace/WorkspaceBlockingExecutor.hpp"
#include "WendroAgentCore/Workspace/WorkspaceFiles.hpp"
#include "WendroAgentCore/Workspace/WorkspaceGitMarks.hpp"
#include "WendroAgentCore/Workspace/WorkspaceHTTP.hpp"
#include "WendroAgentCore/Workspace/WorkspaceSocket.hpp"
#include "WendroAgentCore/Workspace/WorkspaceUploads.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace wendro {

class WorkspaceEndpoints {
public:
    static constexpr std::int64_t defaultTerminalQueueLimit = 1'048'576;
    static constexpr std::string_view needsPairing = "remote control needs an end-to-end encrypted pairing";
    // The phone's clock behind ours: a stamp below what was let through before, or older than the
    // window; or ahead of ours beyond the window (403 like a replay, so that a phone that reads
    // only the status treats it as before).
    static constexpr std::string_view clockBehind = "clock behind";
    static constexpr std::string_view clockAhead = "clock ahead";
    static constexpr std::size_t maxChunkCharacters = 5'592'408;

    struct Parts {
        std::shared_ptr<RemoteControlSealing> sealing;
        std::shared_ptr<WorkspaceArm> arm;
        WorkspaceFiles files;
        std::shared_ptr<WorkspaceUploads> uploads;
        WorkspaceGitMarks git;
        std::shared_ptr<WorkspaceBlockingExecutor> executor;
        std::shared_ptr<TerminalSessions> terminals;  // none: no terminal routes
        std::int64_t terminalQueueLimit = defaultTerminalQueueLimit;
        std::function<WorkspaceStatus()> status;
        Clock* clock = nullptr;  // required
    };

    explicit WorkspaceEndpoints(Parts parts) : parts_(std::move(parts)) {
        if (!parts_.clock) throw std::invalid_argument("WorkspaceEndpoints: the clock is missing");
    }

    // The method is not looked at here; handle() refuses the ones it does not take.
    static bool handles(std::string_view method, std::string_view path);
    // Never throws.
    asio::awaitable<WorkspaceHTTPResponse> handle(WorkspaceHTTPRequest request) const;
    bool isSocketPath(std::string_view path) const;
    // The terminal attachment for "/term/attach?id=…&cn=…", running on `executor`; none refuses
    // the socket.
    std::shared_ptr<WorkspaceSocketHandler> openSocket(std::string_view path, const std::map<std::string, std::string>& query,
                                                       std::shared_ptr<WorkspaceSocket> socket,
                                                       const asio::any_io_executor& executor) const;

    const Parts& parts() const { return parts_; }

private:
    struct Routed;
    asio::awaitable<Routed> route(const std::string& path, const OpenedRequest& request) const;
    std::string sealedStatus(const OpenedRequest* request) const;
    static WorkspaceHTTPResponse refusal(const RemoteControlSealing::Rejected& rejected);

    Parts parts_;
};

}  // namespace wendro
