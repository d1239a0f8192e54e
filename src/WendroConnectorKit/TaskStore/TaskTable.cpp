#include "WendroConnectorKit/TaskStore/TaskTable.hpp"

#include <memory>

namespace wendro {

void TaskTable::store(const TaskRecord& record) { store(TaskRecord(record)); }

std::shared_ptr<const TaskRecord> TaskTable::store(TaskRecord&& record) {
    auto stored = std::make_shared<const TaskRecord>(std::move(record));
    auto [it, inserted] = tasks_.try_emplace(stored->id, stored);
    if (!inserted) {
        newestFirst_.erase(*it->second);
        it->second = stored;
    }
    newestFirst_.insert(Ordered(stored));
    return stored;
}

bool TaskTable::erase(const std::string& taskId) {
    auto it = tasks_.find(taskId);
    if (it == tasks_.end()) return false;
    newestFirst_.erase(*it->second);
    tasks_.erase(it);
    return true;
}

}  // namespace wendro
