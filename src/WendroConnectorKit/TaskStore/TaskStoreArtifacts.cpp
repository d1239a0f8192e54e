// The task store's artifacts: recorded, removed, expired and saved.

#include <algorithm>
#include <utility>

#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

#include "WendroConnectorKit/Dispatch/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroConnectorKit/TaskStore/StoreText.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreSupport.hpp"

namespace wendro {

using namespace storing;

// --- artifacts --------------------------------------------------------------------------

TaskStore::ArtifactChange TaskStore::recordArtifact(Artifact artifact, std::string_view taskIdView,
                                                    std::optional<std::string> origin) {
    std::string taskId(taskIdView);
    auto recorded = artifacts_.record(std::move(artifact), taskId, std::move(origin));
    ArtifactChange change;
    change.displaced = std::move(recorded.displaced);
    append(change.events, refreshTask(taskId));
    for (const auto& id : recorded.droppedTasks) append(change.events, refreshTask(id));
    scheduleArtifactSave();
    publishAll(change.events);
    artifacts_.announceRecorded();
    return change;
}

TaskStore::ArtifactRemoval TaskStore::removeArtifact(std::string_view taskIdView, std::string_view artifactId) {
    std::string taskId(taskIdView);
    ArtifactRemoval removal;
    if (!artifacts_.remove(taskId, artifactId)) {
        removal.remaining = artifacts(taskId);
        return removal;
    }
    removal.events = refreshTask(taskId);
    scheduleArtifactSave();
    publishAll(removal.events);
    removal.remaining = artifacts(taskId);
    return removal;
}

std::vector<Artifact> TaskStore::artifacts(std::string_view forTask) const { return artifacts_.list(std::string(forTask)); }

std::optional<std::vector<Artifact>> TaskStore::taskArtifacts(std::string_view forTask) const {
    auto list = artifacts(forTask);
    if (list.empty()) return std::nullopt;
    return list;
}

std::vector<Event> TaskStore::removeExpiredArtifacts() {
    const auto changed = artifacts_.removeExpired(clock_.now());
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

void TaskStore::scheduleArtifactSave() {
    if (artifacts_.file()) scheduleSave(DelayedSaves::File::artifacts);
}

void TaskStore::scheduleSave(DelayedSaves::File file) {
    const auto saveId = saves_.schedule(file);
    if (!saveId) return;
    const bool phoneTasks = file == DelayedSaves::File::phoneTasks;
    spawnTask(executor_, phoneTasks ? "taskstore.phone-tasks-save" : "taskstore.artifacts-save",
              runDelayedSave(weak_from_this(), *saveId, file, saves_.delay(), &clock_));
}

asio::awaitable<void> TaskStore::runDelayedSave(std::weak_ptr<TaskStore> weak, std::uint64_t saveId,
                                                DelayedSaves::File file, std::chrono::duration<double> delay,
                                                Clock* clock) {
    auto save = [saveId, file](TaskStore& store) {
        if (!store.saves_.takeDue(file, saveId)) return;  // flushed (cancelled) meanwhile
        if (file == DelayedSaves::File::phoneTasks) store.phoneStarted_.save();
        else store.artifacts_.write();
    };
    // An interrupted sleep ends the wait early.
    return callLater(std::move(weak), *clock, std::chrono::duration_cast<Clock::Duration>(delay), std::move(save),
                     CutWait::countsAsOver);
}

void TaskStore::flushPendingSaves() {
    if (saves_.takePending(DelayedSaves::File::phoneTasks)) phoneStarted_.save();
    if (saves_.takePending(DelayedSaves::File::artifacts)) artifacts_.write();
    cutTurns_.flush();
}

}  // namespace wendro
