#pragma once

// The one object behind the phone's workspace channel. Turning remote control on shares the
// channel as the in-process preview "workspace" (served by a workspace tunnel handler over the
// routes); turning it off stops that preview, disarms the channel, ends the terminals when asked
// and drops unfinished uploads. Whole enable and disable sequences are serialised by a gate, first
// come, first served. It also holds the sealing (re-keyed with the host's credentials), the
// arming window, the uploads and terminals behind the routes, and the status the phone reads.

#include "WendroConnectorKit/Dispatch/HostServices.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/SerialGate.hpp"
#include "WendroAgentCore/Previews/PreviewManager.hpp"
#include "WendroAgentCore/Terminals/TerminalSessions.hpp"
#include "WendroAgentCore/Workspace/WorkspaceEndpoints.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wendro {

class WorkspaceService final : public RemoteControlling, public Actor, public std::enable_shared_from_this<WorkspaceService> {
public:
    static constexpr std::string_view previewKey = "workspace";
    static constexpr std::string_view defaultPreviewTitle = "操作电脑";
    static constexpr std::chrono::seconds reuseMargin{600};

    // Enabling without an end-to-end pairing key.
    struct Failure : std::runtime_error {
        explicit Failure(const std::string& message) : std::runtime_error(message) {}
    };
    static constexpr std::string_view noPairingKeyMessage = "远程操作需要端到端加密的配对，请在电脑上重新配对手机";

    struct Options {
        // Where the workspace preview is shared; none: enabling fails (nothing is advertised).
        std::shared_ptr<PreviewSharing> previews{};
        // None: no terminals, and none advertised.
        std::optional<PseudoTerminalFactory> terminalFactory{};
        WorkspaceFiles::Trasher trasher{};
        std::optional<WorkspaceGitMarks> git{};  // none: the git runner's marks for `home`
        std::string home;
        std::string platform = "linux";
        Clock* clock = nullptr;  // required
        // Told the live terminal count whenever it changes, on the registry's strand.
        std::function<void(std::size_t)> terminalCountChanged{};
        // The host's private file of the sealing's replay floor (none: kept in memory only).
        std::optional<std::filesystem::path> replayFloorFile{};
        // The host's private journal of the uploads' temporary files, swept at start (none: kept
        // in memory only).
        std::optional<std::filesystem::path> uploadJournal{};
    };

    static std::shared_ptr<WorkspaceService> make(const asio::any_io_executor& executor, Options options);

    const std::shared_ptr<RemoteControlSealing>& sealing() const { return sealing_; }
    const std::shared_ptr<WorkspaceArm>& arm() const { return arm_; }
    const std::shared_ptr<TerminalSessions>& terminals() const { return terminals_; }
    const std::shared_ptr<WorkspaceUploads>& uploads() const { return uploads_; }
    const WorkspaceEndpoints& endpoints() const { return *endpoints_; }

    WorkspaceStatus status() const;
    std::size_t liveTerminalCount() const { return liveTerminals_->load(); }

    // The workspace preview of the task (shared now, or reused while it lives longer than the
    // reuse margin), marked as remote control. Throws Failure without a pairing key, and the
    // preview manager's PreviewError when sharing fails.
    asio::awaitable<Artifact> enable(std::string taskId, std::optional<std::string> title);
    asio::awaitable<std::optional<Artifact>> workspacePreviewArtifacts(std::string taskId);
    // The ids of the held workspace previews, in the manager's order.
    asio::awaitable<std::vector<std::string>> workspacePreviews();
    // With the gate held: stops the workspace previews, disarms, ends the terminals when asked and
    // drops every unfinished upload.
    asio::awaitable<void> disable(bool endTerminals);
    // Disarms at once, then disables with the terminals behind the gate.
    asio::awaitable<void> disarmAndDisable();
    // Disables (terminals kept) only when no workspace preview is held any more.
    asio::awaitable<void> disableExclusively();
    asio::awaitable<void> endTerminals();

    asio::awaitable<void> acquire();
    void release();

    asio::awaitable<Artifact> enableRemoteControl() override;
    asio::awaitable<void> disableRemoteControl() override;

private:
    explicit WorkspaceService(const asio::any_io_executor& executor) : Actor(executor), executor_(executor) {}
    static WorkspaceStatus statusOf(const WorkspaceArm& arm, bool terminals, const std::string& home,
                                    const std::string& platform);
    InProcessOrigin origin() const;

    asio::awaitable<Artifact> enableHere(std::string taskId, std::optional<std::string> title);
    asio::awaitable<std::optional<Artifact>> reusableHere(std::string taskId);
    asio::awaitable<std::vector<std::string>> previewsHere();
    asio::awaitable<void> disableHere(bool endTerminals);
    asio::awaitable<void> disableExclusivelyHere();
    asio::awaitable<void> acquireHere();

    asio::any_io_executor executor_;
    Clock* clock_ = nullptr;
    std::shared_ptr<PreviewSharing> previews_;
    std::shared_ptr<RemoteControlSealing> sealing_;
    std::shared_ptr<WorkspaceArm> arm_;
    std::shared_ptr<WorkspaceUploads> uploads_;
    std::shared_ptr<TerminalSessions> terminals_;
    std::optional<WorkspaceEndpoints> endpoints_;
    std::string home_;
    std::string platform_;
    std::shared_ptr<std::atomic<std::size_t>> liveTerminals_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::optional<std::string> sharedPreviewId_;
    std::map<std::string, Artifact> sharedArtifacts_;
    SerialGate gate_;
};

}  // namespace wendro
