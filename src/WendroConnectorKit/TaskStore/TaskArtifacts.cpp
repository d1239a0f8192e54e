#include "WendroConnectorKit/TaskStore/TaskArtifacts.hpp"

#include "WendroProtocol/UnicodeText.hpp"

#include <algorithm>
#include <utility>

namespace wendro {

void TaskArtifacts::load(Clock::WallTime now) {
    if (!file_) return;
    byTask_ = ArtifactArchive::load(*file_, now);
    dropEntriesBeyondLimit(nullptr);
}

void TaskArtifacts::write() const {
    if (file_) ArtifactArchive::save(byTask_, *file_);
}

std::vector<std::pair<std::string, std::vector<Artifact>>> TaskArtifacts::dropEntriesBeyondLimit(const std::string* spare) {
    std::vector<std::pair<std::string, std::vector<Artifact>>> dropped;
    if (byTask_.size() <= maxArtifactTasks) return dropped;
    std::vector<std::pair<std::string, std::string>> order;  // (newest createdAt, task id)
    for (const auto& [id, list] : byTask_) {
        if (spare && id == *spare) continue;
        order.emplace_back(list.empty() ? std::string() : list.front().artifact.createdAt, id);
    }
    std::sort(order.begin(), order.end());
    std::size_t excess = byTask_.size() - maxArtifactTasks;
    for (std::size_t i = 0; i < excess && i < order.size(); ++i) {
        auto it = byTask_.find(order[i].second);
        std::vector<Artifact> artifacts;
        for (auto& s : it->second) artifacts.push_back(std::move(s.artifact));
        dropped.emplace_back(it->first, std::move(artifacts));
        byTask_.erase(it);
    }
    return dropped;
}

TaskArtifacts::Recorded TaskArtifacts::record(Artifact artifact, const std::string& taskId, std::optional<std::string> origin) {
    if (UnicodeText::characterCount(artifact.title) > maxArtifactTitleLength)
        artifact.title = std::string(UnicodeText::characterPrefix(artifact.title, maxArtifactTitleLength));
    Recorded recorded;
    std::vector<StoredArtifact> list;
    if (auto it = byTask_.find(taskId); it != byTask_.end()) list = std::move(it->second);
    std::vector<StoredArtifact> kept;
    kept.reserve(list.size() + 1);
    kept.push_back(StoredArtifact{artifact, origin});
    for (auto& s : list) {
        if (s.artifact.id == artifact.id) continue;  // replaced silently
        if (origin && s.artifact.kind == ArtifactKind::preview && s.origin == origin) {
            recorded.displaced.push_back(std::move(s.artifact));
            continue;
        }
        kept.push_back(std::move(s));
    }
    if (kept.size() > maxArtifactsPerTask) {
        for (std::size_t i = maxArtifactsPerTask; i < kept.size(); ++i) recorded.displaced.push_back(kept[i].artifact);
        kept.resize(maxArtifactsPerTask);
    }
    byTask_[taskId] = std::move(kept);
    for (auto& [id, artifacts] : dropEntriesBeyondLimit(&taskId)) {
        recorded.displaced.insert(recorded.displaced.end(), artifacts.begin(), artifacts.end());
        recorded.droppedTasks.push_back(id);
    }
    return recorded;
}

bool TaskArtifacts::remove(const std::string& taskId, std::string_view artifactId) {
    auto it = byTask_.find(taskId);
    if (it == byTask_.end()) return false;
    auto& list = it->second;
    auto newEnd = std::remove_if(list.begin(), list.end(),
                                 [&](const StoredArtifact& s) { return s.artifact.id == artifactId; });
    if (newEnd == list.end()) return false;
    list.erase(newEnd, list.end());
    if (list.empty()) byTask_.erase(it);
    return true;
}

std::vector<std::string> TaskArtifacts::removeExpired(Clock::WallTime now) {
    std::vector<std::string> changed;
    for (auto it = byTask_.begin(); it != byTask_.end();) {
        auto& list = it->second;
        auto newEnd = std::remove_if(list.begin(), list.end(),
                                     [&](const StoredArtifact& s) { return ArtifactArchive::isExpired(s.artifact, now); });
        if (newEnd == list.end()) {
            ++it;
            continue;
        }
        list.erase(newEnd, list.end());
        changed.push_back(it->first);
        if (list.empty()) it = byTask_.erase(it);
        else ++it;
    }
    return changed;
}

std::vector<Artifact> TaskArtifacts::list(const std::string& taskId) const {
    std::vector<Artifact> out;
    if (auto it = byTask_.find(taskId); it != byTask_.end())
        for (const auto& s : it->second) out.push_back(s.artifact);
    return out;
}

}  // namespace wendro
