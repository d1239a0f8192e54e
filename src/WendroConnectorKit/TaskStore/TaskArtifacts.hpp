#pragma once

// The artifacts of tasks as the task store holds them: newest first per task, bounded per task
// and in tasks, kept in artifacts.json. Part of the task store: used on its executor only.

#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/TaskStore/ArtifactArchive.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

class TaskArtifacts {
public:
    static constexpr std::size_t maxArtifactsPerTask = 10;
    static constexpr std::size_t maxArtifactTasks = 200;
    static constexpr std::size_t maxArtifactTitleLength = 80;

    explicit TaskArtifacts(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
    const std::optional<std::filesystem::path>& file() const { return file_; }
    // Reads the file, without what has expired by `now` or lies beyond the limit of tasks.
    void load(Clock::WallTime now);
    void write() const;

    struct Recorded {
        std::vector<Artifact> displaced;
        std::vector<std::string> droppedTasks;  // whose artifacts all went to make room, in order
    };
    // Puts the artifact first in its task's list, replacing one with its id, and one preview of
    // the same origin.
    Recorded record(Artifact artifact, const std::string& taskId, std::optional<std::string> origin);
    // False when the task holds no such artifact.
    bool remove(const std::string& taskId, std::string_view artifactId);
    // False when the task held none.
    bool erase(const std::string& taskId) { return byTask_.erase(taskId) > 0; }
    // The ids of the tasks that lost an expired artifact, in order.
    std::vector<std::string> removeExpired(Clock::WallTime now);

    std::vector<Artifact> list(const std::string& taskId) const;
    bool empty() const { return byTask_.empty(); }

    void setOnRecorded(std::function<void()> handler) { onRecorded_ = std::move(handler); }
    void announceRecorded() const {
        if (onRecorded_) onRecorded_();
    }

private:
    // Drops the tasks with the oldest newest artifact beyond the limit, never `spare`.
    std::vector<std::pair<std::string, std::vector<Artifact>>> dropEntriesBeyondLimit(const std::string* spare);

    std::map<std::string, std::vector<StoredArtifact>> byTask_;
    std::optional<std::filesystem::path> file_;
    std::function<void()> onRecorded_;
};

}  // namespace wendro
