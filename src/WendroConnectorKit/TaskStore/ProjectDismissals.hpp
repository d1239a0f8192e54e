#pragma once

// The projects and sessions the phone user removed from the lists, kept in removed-projects.json
// beside hidden-tasks.json. Part of the task store: used on its executor only.

#include "WendroProtocol/ListDismissals.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

class ProjectDismissals {
public:
    // Beside the hidden-tasks file.
    static constexpr const char* fileName = "removed-projects.json";
    // Read leniently: a damaged entry is skipped alone, anything else gives no dismissals. None
    // are kept without the hidden-tasks file.
    void load(const std::optional<std::filesystem::path>& hiddenTasksFile);
    void save() const;

    bool any() const { return !dismissals_.sessions.empty() || !dismissals_.projects.empty(); }
    bool isDismissed(const TaskRecord& task) const { return dismissals_.isDismissed(task); }
    bool containsProject(std::string_view agentId, std::string_view path) const {
        return dismissals_.containsProject(agentId, path);
    }
    // Drops what the task has outgrown and writes the file; true when anything was dropped. A
    // failed write leaves the change in memory, for the next change to write.
    bool revive(const TaskRecord& task);
    // Dismisses the project and writes the file; a failed write restores the dismissals and throws.
    void dismissProject(std::string_view agentId, std::string_view path, std::span<const TaskRecord> tasks,
                        std::string_view minimumCutoff);

private:
    ListDismissals dismissals_;
    std::optional<std::filesystem::path> file_;
};

}  // namespace wendro
