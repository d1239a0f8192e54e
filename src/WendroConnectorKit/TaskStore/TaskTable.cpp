#include "WendroConnectorKit/TaskStore/TaskTable.hpp"

#include <memory>

namespace wendro {

void TaskTable::store(const TaskRecord& record) {
    auto stored = std::make_shared<const TaskRecord>(record);
    auto [it, inserted] = tasks_.try_emplace(record.id, stored);
    if (!inserted) {
        newestFirst_.erase(*it->second);
        it->second = stored;
    }
    newestFirst_.insert(Ordered(std::move(stored)));
}

bool TaskTable::erase(const std::string& taskId) {
    auto it = tasks_.find(taskId);
    if (it == tasks_.end()) return false;
    newestFirst_.erase(*it->second);
    tasks_.erase(it);
    return true;
}

}  // namespace wendro
