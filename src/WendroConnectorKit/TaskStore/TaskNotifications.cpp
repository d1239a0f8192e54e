#include "WendroConnectorKit/TaskStore/TaskNotifications.hpp"

namespace wendro {

TaskNotifications::NotificationKey TaskNotifications::notificationKey(const TaskRecord& task) {
    NotificationKey key{task.status, std::nullopt};
    if ((task.status == TaskStatus::waitingApproval || task.status == TaskStatus::waitingInput) && task.pendingRequest)
        key.requestId = task.pendingRequest->id;
    return key;
}

std::optional<Notify> TaskNotifications::notification(const TaskRecord& t, const std::string& name, Clock::WallTime now) {
    const auto key = notificationKey(t);
    if (auto it = lastNotified_.find(t.id);
        it != lastNotified_.end() && it->second.key == key && now - it->second.at < notificationWindow)
        return std::nullopt;
    std::optional<Notify> result;
    switch (t.status) {
    case TaskStatus::running:
    case TaskStatus::interrupted:
    case TaskStatus::idle: return std::nullopt;
    case TaskStatus::waitingApproval:
        if (!t.pendingRequest) return std::nullopt;
        result = Notify::taskApproval(t.id, t.pendingRequest->id, name + " 等待审批", t.pendingRequest->summary);
        break;
    case TaskStatus::waitingInput: {
        const bool remote = remoteControlProbe_ && remoteControlProbe_();
        std::string body;
        if (remote) body = "电脑上有个密码框在等着填，可以直接在手机上操作电脑";
        else if (t.pendingRequest) body = t.pendingRequest->question ? *t.pendingRequest->question : t.pendingRequest->summary;
        else body = t.title;
        result = Notify::taskInput(t.id, name + " 在等你回答", std::move(body));
        if (remote && onRemoteControlNeeded_) onRemoteControlNeeded_(t.id);
        break;
    }
    case TaskStatus::completed:
        result = Notify::taskDone(t.id, name + " 任务完成", t.lastMessage ? *t.lastMessage : t.title);
        break;
    case TaskStatus::failed:
        result = Notify::taskFailed(t.id, name + " 任务失败", t.lastMessage ? *t.lastMessage : t.title);
        break;
    }
    lastNotified_[t.id] = LastNotified{key, now};
    return result;
}

}  // namespace wendro
