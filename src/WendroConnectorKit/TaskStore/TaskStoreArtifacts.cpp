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
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreSupport.hpp"

namespace wendro {

using namespace storing;

// --- artifacts --------------------------------------------------------------------------

std::vector<std::pair<std::string, std::vector<Artifact>>> TaskStore::dropArtifactEntriesBeyondLimit(
    const std::string* spare) {
    std::vector<std::pair<std::string, std::vector<Artifact>>> dropped;
    if (artifactsByTask_.size() <= maxArtifactTasks) return dropped;
    std::vector<std::pair<std::string, std::string>> order;  // (newest createdAt, task id)
    for (const auto& [id, list] : artifactsByTask_) {
        if (spare && id == *spare) continue;
        order.emplace_back(list.empty() ? std::string() : list.front().artifact.createdAt, id);
    }
    std::sort(order.begin(), order.end());
    std::size_t excess = artifactsByTask_.size() - maxArtifactTasks;
    for (std::size_t i = 0; i < excess && i < order.size(); ++i) {
        auto it = artifactsByTask_.find(order[i].second);
        std::vector<Artifact> artifacts;
        for (auto& s : it->second) artifacts.push_back(std::move(s.artifact));
        dropped.emplace_back(it->first, std::move(artifacts));
        artifactsByTask_.erase(it);
    }
    return dropped;
}

TaskStore::ArtifactChange TaskStore::recordArtifact(Artifact artifact, std::string_view taskIdView,
                                                    std::optional<std::string> origin) {
    std::string taskId(taskIdView);
    if (UnicodeText::characterCount(artifact.title) > maxArtifactTitleLength)
        artifact.title = std::string(UnicodeText::characterPrefix(artifact.title, maxArtifactTitleLength));
    ArtifactChange change;
    std::vector<StoredArtifact> list;
    if (auto it = artifactsByTask_.find(taskId); it != artifactsByTask_.end()) list = std::move(it->second);
    std::vector<StoredArtifact> kept;
    kept.reserve(list.size() + 1);
    kept.push_back(StoredArtifact{artifact, origin});
    for (auto& s : list) {
        if (s.artifact.id == artifact.id) continue;  // replaced silently
        if (origin && s.artifact.kind == ArtifactKind::preview && s.origin == origin) {
            change.displaced.push_back(std::move(s.artifact));
            continue;
        }
        kept.push_back(std::move(s));
    }
    if (kept.size() > maxArtifactsPerTask) {
        for (std::size_t i = maxArtifactsPerTask; i < kept.size(); ++i) change.displaced.push_back(kept[i].artifact);
        kept.resize(maxArtifactsPerTask);
    }
    artifactsByTask_[taskId] = std::move(kept);
    auto dropped = dropArtifactEntriesBeyondLimit(&taskId);
    for (auto& [id, artifacts] : dropped)
        change.displaced.insert(change.displaced.end(), artifacts.begin(), artifacts.end());

    append(change.events, refreshTask(taskId));
    for (auto& [id, artifacts] : dropped) append(change.events, refreshTask(id));
    scheduleArtifactSave();
    publishAll(change.events);
    if (onArtifactRecorded_) onArtifactRecorded_();
    return change;
}

TaskStore::ArtifactRemoval TaskStore::removeArtifact(std::string_view taskIdView, std::string_view artifactId) {
    std::string taskId(taskIdView);
    ArtifactRemoval removal;
    auto it = artifactsByTask_.find(taskId);
    if (it == artifactsByTask_.end()) return removal;
    auto& list = it->second;
    auto newEnd = std::remove_if(list.begin(), list.end(), [&](const StoredArtifact& s) { return s.artifact.id == artifactId; });
    if (newEnd == list.end()) {
        removal.remaining = artifacts(taskId);
        return removal;
    }
    list.erase(newEnd, list.end());
    if (list.empty()) artifactsByTask_.erase(it);
    removal.events = refreshTask(taskId);
    scheduleArtifactSave();
    publishAll(removal.events);
    removal.remaining = artifacts(taskId);
    return removal;
}

std::vector<Artifact> TaskStore::artifacts(std::string_view forTask) const {
    std::vector<Artifact> out;
    if (auto it = artifactsByTask_.find(std::string(forTask)); it != artifactsByTask_.end())
        for (const auto& s : it->second) out.push_back(s.artifact);
    return out;
}

std::optional<std::vector<Artifact>> TaskStore::taskArtifacts(std::string_view forTask) const {
    auto list = artifacts(forTask);
    if (list.empty()) return std::nullopt;
    return list;
}

std::vector<Event> TaskStore::removeExpiredArtifacts() {
    const auto now = clock_.now();
    std::vector<std::string> changed;
    for (auto it = artifactsByTask_.begin(); it != artifactsByTask_.end();) {
        auto& list = it->second;
        auto newEnd = std::remove_if(list.begin(), list.end(),
                                     [&](const StoredArtifact& s) { return ArtifactArchive::isExpired(s.artifact, now); });
        if (newEnd == list.end()) {
            ++it;
            continue;
        }
        list.erase(newEnd, list.end());
        changed.push_back(it->first);
        if (list.empty()) it = artifactsByTask_.erase(it);
        else ++it;
    }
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
    if (!artifactsURL_ || pendingArtifactSave_) return;
    pendingArtifactSave_ = ++saveCounter_;
    spawnTask(executor_, "taskstore.artifacts-save",
              runDelayedSave(weak_from_this(), *pendingArtifactSave_, false, artifactSaveDelay_, &clock_));
}

asio::awaitable<void> TaskStore::runDelayedSave(std::weak_ptr<TaskStore> weak, std::uint64_t saveId, bool phoneTasks,
                                                std::chrono::duration<double> delay, Clock* clock) {
    auto save = [saveId, phoneTasks](TaskStore& store) {
        auto& pending = phoneTasks ? store.pendingPhoneTasksSave_ : store.pendingArtifactSave_;
        if (pending != saveId) return;  // flushed (cancelled) meanwhile
        pending.reset();
        if (phoneTasks) store.writePhoneTasks();
        else store.writeArtifacts();
    };
    // An interrupted sleep ends the wait early.
    return callLater(std::move(weak), *clock, std::chrono::duration_cast<Clock::Duration>(delay), std::move(save),
                     CutWait::countsAsOver);
}

void TaskStore::flushPendingSaves() {
    if (pendingPhoneTasksSave_) {
        pendingPhoneTasksSave_.reset();
        writePhoneTasks();
    }
    if (pendingArtifactSave_) {
        pendingArtifactSave_.reset();
        writeArtifacts();
    }
    cutTurns_.flush();
}

}  // namespace wendro
