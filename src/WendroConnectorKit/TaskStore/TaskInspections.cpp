#include "WendroConnectorKit/TaskStore/TaskInspections.hpp"

#include <algorithm>
#include <utility>

namespace wendro {
namespace {

template <class Map>
bool finish(Map& inspections, const std::string& taskId, std::uint64_t id) {
    auto it = inspections.find(taskId);
    if (it == inspections.end() || it->second.id != id) return false;
    inspections.erase(it);
    return true;
}

template <class Map>
void cancel(Map& inspections, const std::string& taskId) {
    if (auto it = inspections.find(taskId); it != inspections.end()) {
        it->second.task.cancel();
        inspections.erase(it);
    }
}

template <class Map>
void cancelAllOf(Map& inspections) {
    for (auto& [id, inspection] : inspections) inspection.task.cancel();
}

}  // namespace

void TaskInspections::startSystemPermission(const std::string& taskId, std::uint64_t id, TaskHandle task) {
    systemPermissionInspections_[taskId] = Inspection{id, std::move(task)};
}

void TaskInspections::startDirectory(const std::string& taskId, std::uint64_t id, TaskHandle task) {
    directoryInspections_[taskId] = Inspection{id, std::move(task)};
}

bool TaskInspections::finishSystemPermission(const std::string& taskId, std::uint64_t id) {
    return finish(systemPermissionInspections_, taskId, id);
}

bool TaskInspections::finishDirectory(const std::string& taskId, std::uint64_t id) {
    return finish(directoryInspections_, taskId, id);
}

void TaskInspections::setSystemPermission(const std::string& taskId, SystemPermissionNotice notice) {
    systemPermissionsByTask_[taskId] = std::move(notice);
}

void TaskInspections::setDirectoryDiagnosis(const std::string& taskId, FailureDiagnosis diagnosis) {
    directoryDiagnoses_[taskId] = std::move(diagnosis);
}

const SystemPermissionNotice* TaskInspections::systemPermission(const std::string& taskId) const {
    auto it = systemPermissionsByTask_.find(taskId);
    return it == systemPermissionsByTask_.end() ? nullptr : &it->second;
}

const FailureDiagnosis* TaskInspections::directoryDiagnosis(const std::string& taskId) const {
    auto it = directoryDiagnoses_.find(taskId);
    return it == directoryDiagnoses_.end() ? nullptr : &it->second;
}

bool TaskInspections::coversDirectory(const std::string& taskId) const {
    return directoryDiagnoses_.count(taskId) || directoryInspections_.count(taskId);
}

std::vector<std::string> TaskInspections::resetSystemPermissions() {
    cancelAllOf(systemPermissionInspections_);
    systemPermissionInspections_.clear();
    std::vector<std::string> ids;
    for (const auto& [id, notice] : systemPermissionsByTask_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    systemPermissionsByTask_.clear();
    systemPermissionNotifications_.clear();
    return ids;
}

void TaskInspections::resetDirectories() {
    cancelAllOf(directoryInspections_);
    directoryInspections_.clear();
    directoryDiagnoses_.clear();
}

void TaskInspections::forget(const std::string& taskId) {
    cancel(systemPermissionInspections_, taskId);
    systemPermissionsByTask_.erase(taskId);
    directoryDiagnoses_.erase(taskId);
    cancel(directoryInspections_, taskId);
}

void TaskInspections::cancelAll() {
    cancelAllOf(systemPermissionInspections_);
    cancelAllOf(directoryInspections_);
}

bool TaskInspections::admitNotification(const std::string& noticeId, Clock::WallTime now, std::chrono::seconds window,
                                        std::size_t limit) {
    auto& times = systemPermissionNotifications_;
    for (auto it = times.begin(); it != times.end();) {
        if (now - it->second >= window) it = times.erase(it);
        else ++it;
    }
    if (times.count(noticeId)) return false;
    times[noticeId] = now;
    if (times.size() > limit) {
        auto oldest = times.end();
        for (auto it = times.begin(); it != times.end(); ++it)
            if (it->first != noticeId && (oldest == times.end() || it->second < oldest->second)) oldest = it;
        if (oldest != times.end()) times.erase(oldest);
    }
    return true;
}

}  // namespace wendro
