#pragma once

// The host services the dispatcher is given, each optional and behind a small interface:
// attachments, the attachment inbox, file fetches, working changes, worktrees, remote control
// and connector restarts. Every operation may be called for several commands at once.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/Artifact.hpp"
#include "WendroProtocol/Message.hpp"
#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectorKit/TaskStore/ManagedWorktree.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

struct TranscriptEntry;

struct ResolvedAttachments {
    // One per transcript entry, in order; uploaded images became attachments.
    std::vector<Message> messages{};
    // One per message: true while that message's images are not all uploaded.
    std::vector<bool> pending{};

    bool operator==(const ResolvedAttachments&) const = default;
};

// Thrown by ConnectorRestarting::restart.
class ConnectorControlRefusal : public std::exception {
public:
    enum class Reason {
        busy,         // a start, stop or restart of that connector is running
        unavailable,  // the host is not ready yet or is shutting down
    };
    explicit ConnectorControlRefusal(Reason reason) : reason_(reason) {}
    Reason reason() const { return reason_; }
    // The text the dispatcher reports for it.
    const char* what() const noexcept override;
    bool operator==(const ConnectorControlRefusal& other) const { return reason_ == other.reason_; }

private:
    Reason reason_;
};

class MessageAttachmentResolving {
public:
    virtual ~MessageAttachmentResolving() = default;
    // Answers from what is uploaded already and queues the rest; never waits for an upload.
    virtual asio::awaitable<ResolvedAttachments> resolveAttachments(std::vector<TranscriptEntry> entries,
                                                                    std::string agentId) = 0;
    // Returns once the queued uploads are done.
    virtual asio::awaitable<void> uploadPendingAttachments() = 0;
};

class AttachmentReceiving {
public:
    virtual ~AttachmentReceiving() = default;
    // Downloads and saves the phone's images of one command; the locations go to the connector.
    virtual asio::awaitable<ImageFiles> receiveAttachments(std::string commandId, std::vector<MessageAttachment> attachments,
                                                           std::string agentId) = 0;
};

class FileFetching {
public:
    virtual ~FileFetching() = default;
    // Uploads the file at `path` from `file`, a descriptor the dispatcher opened and checked
    // (a regular file inside the task's folder), so a file swapped in after the check is never
    // sent.
    virtual asio::awaitable<Artifact> fetchFile(std::string path, UniqueFd file) = 0;
    // The artifact of an earlier fetch of that file while it is still valid.
    virtual asio::awaitable<std::optional<Artifact>> cachedFetch(std::string path) = 0;
};

class WorkingChangesUploading {
public:
    virtual ~WorkingChangesUploading() = default;
    // The id of the uploaded working-changes document; none when the folder has no changes, so
    // nothing is uploaded for a clean folder. Throws with a text for the phone.
    virtual asio::awaitable<std::optional<std::string>> uploadWorkingChanges(std::string folder,
                                                                             std::optional<ManagedWorktree> worktree) = 0;
};

class WorktreeManaging {
public:
    virtual ~WorktreeManaging() = default;
    // None when the folder is no place for a worktree (not in a repository with a commit on a
    // branch): the task then runs in the folder itself. Throws when making one failed.
    virtual asio::awaitable<std::optional<WorktreeCreation>> createWorktree(std::string folder) = 0;
    // Never throws: a worktree that cannot be removed is logged and kept with its branch.
    virtual asio::awaitable<void> removeWorktree(ManagedWorktree worktree) = 0;
    // The managed worktree whose folder `folder` is.
    virtual asio::awaitable<std::optional<ManagedWorktree>> managedWorktree(std::string folder) = 0;
    virtual asio::awaitable<WorktreeMergeOutcome> mergeWorktree(ManagedWorktree worktree, std::string title) = 0;
};

class RemoteControlling {
public:
    virtual ~RemoteControlling() = default;
    // The artifact of the shared workspace preview.
    virtual asio::awaitable<Artifact> enableRemoteControl() = 0;
    virtual asio::awaitable<void> disableRemoteControl() = 0;
};

class ConnectorRestarting {
public:
    virtual ~ConnectorRestarting() = default;
    // May throw ConnectorControlRefusal.
    virtual asio::awaitable<void> restart(ConnectorRef connector) = 0;
    // Whether the host itself is starting, stopping or restarting that connector.
    virtual asio::awaitable<bool> isControlInProgress(ConnectorRef connector) = 0;
};

}  // namespace wendro
