#pragma once

// What the task store's inspections of failed tasks found, and which of them run: the
// system-permission notices and when each was last told to the phone, the diagnoses of task
// folders, and the inspections under way, each known by the id it started with so that a stale
// result is dropped. Part of the task store: used on its executor only.

#include "WendroProtocol/FailureDiagnosis.hpp"
#include "WendroProtocol/SystemPermissionNotice.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

class TaskInspections {
public:
    using SystemPermissionInspector = std::function<asio::awaitable<std::optional<SystemPermissionNotice>>()>;
    // Checks a task folder within its own time limit: a diagnosis when the folder is missing
    // or access is denied, none when it is fine (the directory probe's diagnose).
    using DirectoryDiagnoser = std::function<asio::awaitable<std::optional<FailureDiagnosis>>(std::string folder)>;

    TaskInspections(SystemPermissionInspector inspector, std::chrono::duration<double> inspectionTimeout,
                    DirectoryDiagnoser probe)
        : systemPermissionInspector_(std::move(inspector)), systemPermissionInspectionTimeout_(inspectionTimeout),
          directoryProbe_(std::move(probe)) {}

    const SystemPermissionInspector& systemPermissionInspector() const { return systemPermissionInspector_; }
    void setSystemPermissionInspector(SystemPermissionInspector inspector) {
        systemPermissionInspector_ = std::move(inspector);
    }
    std::chrono::duration<double> systemPermissionInspectionTimeout() const { return systemPermissionInspectionTimeout_; }
    const DirectoryDiagnoser& directoryProbe() const { return directoryProbe_; }

    // A new inspection's id.
    std::uint64_t nextId() { return ++counter_; }
    // An earlier inspection of the task is replaced, not cancelled: its late answer no longer matches.
    void startSystemPermission(const std::string& taskId, std::uint64_t id, TaskHandle task);
    void startDirectory(const std::string& taskId, std::uint64_t id, TaskHandle task);
    // True when `id` is the task's inspection under way, which ends with this.
    bool finishSystemPermission(const std::string& taskId, std::uint64_t id);
    bool finishDirectory(const std::string& taskId, std::uint64_t id);

    void setSystemPermission(const std::string& taskId, SystemPermissionNotice notice);
    void setDirectoryDiagnosis(const std::string& taskId, FailureDiagnosis diagnosis);
    const SystemPermissionNotice* systemPermission(const std::string& taskId) const;
    const FailureDiagnosis* directoryDiagnosis(const std::string& taskId) const;
    // A directory diagnosis found or looked for.
    bool coversDirectory(const std::string& taskId) const;

    // Cancels and forgets the system-permission inspections, notices and notification times;
    // the ids of the tasks that carried a notice, in order.
    std::vector<std::string> resetSystemPermissions();
    // Cancels and forgets the directory inspections and diagnoses.
    void resetDirectories();
    // Cancels and forgets everything about one task.
    void forget(const std::string& taskId);
    void cancelAll();

    // Whether a notification for the notice may go out now: none was made for it within
    // `window`. Records it when so, keeping at most `limit` times (the oldest others go).
    bool admitNotification(const std::string& noticeId, Clock::WallTime now, std::chrono::seconds window, std::size_t limit);

private:
    struct Inspection {
        std::uint64_t id = 0;
        TaskHandle task;
    };

    SystemPermissionInspector systemPermissionInspector_;
    std::chrono::duration<double> systemPermissionInspectionTimeout_;
    std::unordered_map<std::string, SystemPermissionNotice> systemPermissionsByTask_;
    std::unordered_map<std::string, Inspection> systemPermissionInspections_;
    std::unordered_map<std::string, Clock::WallTime> systemPermissionNotifications_;
    DirectoryDiagnoser directoryProbe_;
    std::unordered_map<std::string, FailureDiagnosis> directoryDiagnoses_;
    std::unordered_map<std::string, Inspection> directoryInspections_;
    std::uint64_t counter_ = 0;
};

}  // namespace wendro
