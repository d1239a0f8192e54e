// The task store's artifacts: recorded, removed, expired and saved.

#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroConnectorKit/TaskStore/StoreText.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreParts.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreSupport.hpp"

#include <algorithm>
#include <utility>

namespace wendro {

using namespace storing;

// --- artifacts --------------------------------------------------------------------------

TaskStore::ArtifactChange TaskStore::recordArtifact(Artifact artifact, std::string_view taskIdView,
                                                    std::optional<std::string> origin) {
    std::string taskId(taskIdView);
    auto recorded = parts_->artifacts.record(std::move(artifact), taskId, std::move(origin));
    ArtifactChange change;
    change.displaced = std::move(recorded.displaced);
    append(change.events, refreshTask(taskId));
    for (const auto& id : recorded.droppedTasks) append(change.events, refreshTask(id));
    scheduleArtifactSave();
    publishAll(change.events);
    parts_->artifacts.announceRecorded();
    return change;
}

TaskStore::ArtifactRemoval TaskStore::removeArtifact(std::string_view taskIdView, std::string_view artifactId) {
    std::string taskId(taskIdView);
    ArtifactRemoval removal;
    if (!parts_->artifacts.remove(taskId, artifactId)) {
        removal.remaining = artifacts(taskId);
        return removal;
    }
    removal.events = refreshTask(taskId);
    scheduleArtifactSave();
    publishAll(removal.events);
    removal.remaining = artifacts(taskId);
    return removal;
}

std::vector<Artifact> TaskStore::artifacts(std::string_view forTask) const {
    return parts_->artifacts.list(std::string(forTask));
}

std::optional<std::vector<Artifact>> TaskStore::taskArtifacts(std::string_view forTask) const {
    auto list = artifacts(forTask);
    if (list.empty()) return std::nullopt;
    return list;
}

std::vector<Event> TaskStore::removeExpiredArtifacts() {
    const auto changed = parts_->artifacts.removeExpired(clock_.now());
    std::vector<Event> events;
    for (const auto& id : changed) append(events, refreshTask(id));
    if (!changed.empty()) scheduleArtifactSave();
    return events;
}

std::vector<Event> TaskStore::expireArtifacts() {
    auto events = removeExpiredArtifacts();
    publishAll(events);
    return events;
}

bool TaskStore::holdsArtifacts() const { return !parts_->artifacts.empty(); }

void TaskStore::setOnArtifactRecorded(std::function<void()> handler) { parts_->artifacts.setOnRecorded(std::move(handler)); }

void TaskStore::scheduleArtifactSave() {
    if (parts_->artifacts.file()) Parts::scheduleSave(*this, DelayedSaves::File::artifacts);
}

void TaskStore::Parts::scheduleSave(TaskStore& store, DelayedSaves::File file) {
    const auto saveId = store.parts_->saves.schedule(file);
    if (!saveId) return;
    const bool phoneTasks = file == DelayedSaves::File::phoneTasks;
    spawnTask(store.executor_, phoneTasks ? "taskstore.phone-tasks-save" : "taskstore.artifacts-save",
              runDelayedSave(store.weak_from_this(), *saveId, file, store.parts_->saves.delay(), &store.clock_));
}

asio::awaitable<void> TaskStore::Parts::runDelayedSave(std::weak_ptr<TaskStore> weak, std::uint64_t saveId,
                                                       DelayedSaves::File file, std::chrono::duration<double> delay,
                                                       Clock* clock) {
    auto save = [saveId, file](TaskStore& store) {
        if (!store.parts_->saves.takeDue(file, saveId)) return;  // flushed (cancelled) meanwhile
        if (file == DelayedSaves::File::phoneTasks) store.parts_->phoneStarted.save();
        else store.parts_->artifacts.write();
    };
    // An interrupted sleep ends the wait early.
    return callLater(std::move(weak), *clock, std::chrono::duration_cast<Clock::Duration>(delay), std::move(save),
                     CutWait::countsAsOver);
}

void TaskStore::flushPendingSaves() {
    if (parts_->saves.takePending(DelayedSaves::File::phoneTasks)) parts_->phoneStarted.save();
    if (parts_->saves.takePending(DelayedSaves::File::artifacts)) parts_->artifacts.write();
    parts_->cutTurns.flush();
}

}  // namespace wendro
