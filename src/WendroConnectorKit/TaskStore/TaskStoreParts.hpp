#pragma once

// The pieces the task store composes, each with its own part of the store's state. Only the
// store's own files include this.

#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/TaskStore/DelayedSaves.hpp"
#include "WendroConnectorKit/TaskStore/HeldSwitches.hpp"
#include "WendroConnectorKit/TaskStore/ProjectDismissals.hpp"
#include "WendroConnectorKit/TaskStore/TaskArtifacts.hpp"
#include "WendroConnectorKit/TaskStore/TaskCutTurns.hpp"
#include "WendroConnectorKit/TaskStore/TaskEventChannel.hpp"
#include "WendroConnectorKit/TaskStore/TaskInspections.hpp"
#include "WendroConnectorKit/TaskStore/TaskListArchives.hpp"
#include "WendroConnectorKit/TaskStore/TaskNotifications.hpp"
#include "WendroConnectorKit/TaskStore/TaskOwnership.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroConnectorKit/TaskStore/TaskTable.hpp"
#include "WendroConnectorKit/TaskStore/TaskTurnEnds.hpp"
#include "WendroConnectorKit/TaskStore/WorktreeResolver.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace wendro {

struct TaskStore::Parts {
    explicit Parts(Configuration& configuration);

    std::optional<WorktreeResolver::Resolution> resolveFolder(std::string_view folder) const;
    static void scheduleSave(TaskStore& store, DelayedSaves::File file);
    static asio::awaitable<void> runDelayedSave(std::weak_ptr<TaskStore> store, std::uint64_t saveId, DelayedSaves::File file,
                                                std::chrono::duration<double> delay, Clock* clock);

    std::shared_ptr<WorktreeResolver> worktrees;
    TaskTable tasks;
    std::map<TaskSource, std::vector<Project>> projectsBySource;
    HeldSwitches heldSwitches;
    TaskOwnership owners;
    TaskEventChannel events;
    TaskInspections inspections;
    TaskTurnEnds turnEnds;
    DelayedSaves saves;
    TaskCutTurns cutTurns;
    PhoneStartedTasks phoneStarted;
    HiddenTasks hidden;
    AutoApprovedProjects autoApproveProjects;
    ProjectDismissals projectDismissals;
    // Last, as the handlers they hold were: those go first at the store's end.
    TaskNotifications notifications;
    TaskArtifacts artifacts;
};

}  // namespace wendro
