#include "WendroConnectorKit/TaskStore/TaskListArchives.hpp"

#include "WendroConnectorKit/TaskStore/HostFileArchive.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace wendro {
namespace {

constexpr HostFileArchive::FileLayout phoneLayout{"phone-tasks.json", LogArea::phoneTasks, "tasks"};
constexpr HostFileArchive::FileLayout hiddenLayout{"hidden-tasks.json", LogArea::hiddenTasks, "tasks"};
constexpr HostFileArchive::FileLayout autoApproveLayout{"auto-approve.json", LogArea::autoApprove, "projects"};

TaskTimeMap loadTimes(const std::filesystem::path& file, const HostFileArchive::FileLayout& layout, std::string_view timeKey) {
    TaskTimeMap out;
    HostFileArchive::load(file, layout, [&](const nlohmann::json& e, const std::string& path) {
        auto time = HostFileArchive::requiredString(e, timeKey, path);
        auto id = HostFileArchive::requiredString(e, "taskId", path);
        if (id.empty()) return;
        out[id] = std::move(time);  // a later entry wins
    });
    return out;
}

bool saveTimes(const TaskTimeMap& tasks, const std::filesystem::path& file, const HostFileArchive::FileLayout& layout,
               std::string_view timeKey) {
    auto list = nlohmann::json::array();
    // std::map iterates in byte order of the ids, which is scalar-value order for UTF-8.
    for (auto& [id, time] : tasks) list.push_back({{"taskId", id}, {std::string(timeKey), time}});
    return HostFileArchive::save(file, layout, std::move(list));
}

TaskTimeMap pruneTimes(TaskTimeMap tasks, std::size_t limit) {
    if (tasks.size() <= limit) return tasks;
    std::vector<std::pair<std::string, std::string>> byTime;  // (time, id)
    byTime.reserve(tasks.size());
    for (auto& [id, time] : tasks) byTime.emplace_back(time, id);
    std::sort(byTime.begin(), byTime.end());
    auto drop = tasks.size() - limit;
    for (std::size_t i = 0; i < drop; ++i) tasks.erase(byTime[i].second);
    return tasks;
}

}  // namespace

TaskTimeMap PhoneTaskArchive::load(const std::filesystem::path& file) { return loadTimes(file, phoneLayout, "firstSeenAt"); }
bool PhoneTaskArchive::save(const TaskTimeMap& tasks, const std::filesystem::path& file) {
    return saveTimes(tasks, file, phoneLayout, "firstSeenAt");
}
TaskTimeMap PhoneTaskArchive::prune(TaskTimeMap tasks, std::size_t limit) { return pruneTimes(std::move(tasks), limit); }

TaskTimeMap HiddenTaskArchive::load(const std::filesystem::path& file) { return loadTimes(file, hiddenLayout, "hiddenAt"); }
void HiddenTaskArchive::save(const TaskTimeMap& tasks, const std::filesystem::path& file) {
    saveTimes(tasks, file, hiddenLayout, "hiddenAt");
}
TaskTimeMap HiddenTaskArchive::prune(TaskTimeMap tasks, std::size_t limit) { return pruneTimes(std::move(tasks), limit); }

std::set<std::string> AutoApproveArchive::load(const std::filesystem::path& file) {
    std::set<std::string> out;
    HostFileArchive::load(file, autoApproveLayout, [&](const nlohmann::json& e, const std::string& path) {
        if (!e.is_string()) throw std::runtime_error(path + " is not a string");
        auto p = e.get<std::string>();
        if (!p.empty()) out.insert(std::move(p));
    });
    return out;
}

void AutoApproveArchive::save(const std::set<std::string>& projects, const std::filesystem::path& file) {
    HostFileArchive::save(file, autoApproveLayout, nlohmann::json(projects));
}

void PhoneStartedTasks::load() {
    if (file_) tasks_ = PhoneTaskArchive::prune(PhoneTaskArchive::load(*file_), maxPhoneStartedTasks);
}

bool PhoneStartedTasks::note(const std::string& taskId, std::string at) {
    if (tasks_.count(taskId)) return false;
    tasks_[taskId] = std::move(at);
    tasks_ = PhoneTaskArchive::prune(std::move(tasks_), maxPhoneStartedTasks);
    return true;
}

bool PhoneStartedTasks::save() const {
    if (!file_) return true;
    return PhoneTaskArchive::save(tasks_, *file_);
}

void HiddenTasks::load() {
    if (file_) tasks_ = HiddenTaskArchive::prune(HiddenTaskArchive::load(*file_), HiddenTaskArchive::maxEntries);
}

void HiddenTasks::hide(const std::string& taskId, std::string at) {
    tasks_[taskId] = std::move(at);
    tasks_ = HiddenTaskArchive::prune(std::move(tasks_), HiddenTaskArchive::maxEntries);
    save();
}

void HiddenTasks::save() const {
    if (file_) HiddenTaskArchive::save(tasks_, *file_);
}

void AutoApprovedProjects::load() {
    if (file_) projects_ = AutoApproveArchive::load(*file_);
}

bool AutoApprovedProjects::set(const std::string& project, bool enabled) {
    if (contains(project) == enabled) return false;
    if (enabled) projects_.insert(project);
    else projects_.erase(project);
    if (file_) AutoApproveArchive::save(projects_, *file_);
    return true;
}

}  // namespace wendro
