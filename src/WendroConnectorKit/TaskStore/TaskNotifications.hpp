#pragma once

// The status notifications of tasks: which one went last for each task, so that the same one
// is not repeated within the window, and the text of each. Part of the task store: used on its
// executor only.

#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace wendro {

class TaskNotifications {
public:
    static constexpr std::chrono::seconds notificationWindow{30};

    struct NotificationKey {
        TaskStatus status = TaskStatus::running;
        std::optional<std::string> requestId;
        bool operator==(const NotificationKey&) const = default;
    };
    static NotificationKey notificationKey(const TaskRecord& task);

    // The task's notification for its status now, by the agent `name`; none when its status
    // tells nothing or the same one went within the window.
    std::optional<Notify> notification(const TaskRecord& task, const std::string& name, Clock::WallTime now);
    void forget(const std::string& taskId) { lastNotified_.erase(taskId); }

    // Whether the computer can be driven from the phone, and who hears that a task waits on it.
    void setRemoteControlProbe(std::function<bool()> probe) { remoteControlProbe_ = std::move(probe); }
    void setOnRemoteControlNeeded(std::function<void(const std::string&)> handler) {
        onRemoteControlNeeded_ = std::move(handler);
    }

private:
    struct LastNotified {
        NotificationKey key;
        Clock::WallTime at;
    };

    std::unordered_map<std::string, LastNotified> lastNotified_;
    std::function<bool()> remoteControlProbe_;
    std::function<void(const std::string&)> onRemoteControlNeeded_;
};

}  // namespace wendro
