#include "WendroAgentCore/Orchestration/HostParts.hpp"

#include "WendroConnectorKit/AgentClientProtocol/AcpSessionArchive.hpp"
#include "WendroConnectorKit/TaskStore/ProjectDismissals.hpp"
#include "WendroConnectorKit/TaskStore/TaskCutTurns.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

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
    f.relayCommands = dataFolder / "relay-commands.log";
    f.formerRelayCommands = dataFolder / "relay-commands.json";
    f.relayAnswers = dataFolder / "relay-answers.jsonl";
    return f;
}

std::vector<std::filesystem::path> HostFiles::ownFiles() const {
    std::vector<std::filesystem::path> files = {relayCommands,
                                                formerRelayCommands,
                                                relayAnswers,
                                                dataFolder / LocalHookServer::defaultPortFileName,
                                                dataFolder / LocalHookServer::defaultSecretFileName,
                                                AcpSessionArchive::defaultURL(dataFolder),
                                                dataFolder / ProjectDismissals::fileName,
                                                dataFolder / TaskCutTurns::fileName};
    for (const auto* file : {&artifacts, &phoneTasks, &autoApprove, &hiddenTasks, &worktrees, &wendroWorktrees,
                             &attachmentIndex, &fileFetchIndex, &workspaceReplayFloor, &workspaceUploads})
        if (*file) files.push_back(**file);
    return files;
}

}  // namespace wendro
