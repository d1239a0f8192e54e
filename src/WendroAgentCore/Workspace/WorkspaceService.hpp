#pragma once

// The one object behind the phone's workspace channel: its sealing (re-keyed with the host's
// credentials), arming window, uploads, terminals and the routes over them, and the status the
// phone reads. Turning remote control off disarms the channel, ends the terminals when asked
// and drops unfinished uploads.

#include "WendroAgentCore/Terminals/TerminalSessions.hpp"
#include "WendroAgentCore/Workspace/WorkspaceEndpoints.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

class WorkspaceService {
public:
    struct Options {
        // None: no terminals, and none advertised.
        std::optional<PseudoTerminalFactory> terminalFactory{};
        WorkspaceFiles::Trasher trasher{};
        std::optional<WorkspaceGitMarks> git{};  // none: the git runner's marks for `home`
        std::string home;
        std::string platform = "linux";
        Clock* clock = &systemClock();
        // Told the live terminal count whenever it changes, on the registry's strand.
        std::function<void(std::size_t)> terminalCountChanged{};
    };

    static std::shared_ptr<WorkspaceService> make(const asio::any_io_executor& executor, Options options);

    const std::shared_ptr<RemoteControlSealing>& sealing() const { return sealing_; }
    const std::shared_ptr<WorkspaceArm>& arm() const { return arm_; }
    const std::shared_ptr<TerminalSessions>& terminals() const { return terminals_; }
    const std::shared_ptr<WorkspaceUploads>& uploads() const { return uploads_; }
    const WorkspaceEndpoints& endpoints() const { return *endpoints_; }

    WorkspaceStatus status() const;
    std::size_t liveTerminalCount() const { return liveTerminals_->load(); }

    // Disarms, ends the terminals when asked, and drops every unfinished upload.
    asio::awaitable<void> disable(bool endTerminals);
    asio::awaitable<void> endTerminals();

private:
    WorkspaceService() = default;
    static WorkspaceStatus statusOf(const WorkspaceArm& arm, bool terminals, const std::string& home,
                                    const std::string& platform);

    std::shared_ptr<RemoteControlSealing> sealing_;
    std::shared_ptr<WorkspaceArm> arm_;
    std::shared_ptr<WorkspaceUploads> uploads_;
    std::shared_ptr<TerminalSessions> terminals_;
    std::optional<WorkspaceEndpoints> endpoints_;
    std::string home_;
    std::string platform_;
    std::shared_ptr<std::atomic<std::size_t>> liveTerminals_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace wendro
