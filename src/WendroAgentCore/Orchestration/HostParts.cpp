#include "WendroAgentCore/Orchestration/HostParts.hpp"

namespace wendro {

HostFiles HostFiles::standard(const std::filesystem::path& dataFolder, const std::filesystem::path& home) {
    HostFiles f;
    f.home = home;
    f.dataFolder = dataFolder;
    f.artifacts = dataFolder / "artifacts.json";
    f.phoneTasks = dataFolder / "phone-tasks.json";
    f.autoApprove = dataFolder / "auto-approve.json";
    f.hiddenTasks = dataFolder / "hidden-tasks.json";
    f.worktrees = dataFolder / "worktrees.json";
    f.wendroWorktrees = dataFolder / "wendro-worktrees.json";
    f.attachmentIndex = dataFolder / "attachment-index.json";
    f.attachmentInbox = dataFolder / "attachments";
    f.fileFetchIndex = dataFolder / "fetch-index.json";
    f.workspaceReplayFloor = dataFolder / "workspace-replay.json";
    f.workspaceUploads = dataFolder / "workspace-uploads.json";
    return f;
}

}  // namespace wendro
