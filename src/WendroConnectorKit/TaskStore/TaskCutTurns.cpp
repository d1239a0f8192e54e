#include "WendroConnectorKit/TaskStore/TaskCutTurns.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "WendroConnectorKit/TaskStore/HostFileArchive.hpp"
#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {
namespace {
constexpr HostFileArchive::FileLayout cutTurnsLayout{"cut-turns.json", LogArea::phoneTasks, "tasks"};
}  // namespace

void TaskCutTurns::load(const std::optional<std::filesystem::path>& phoneTasksFile) {
    if (!phoneTasksFile) return;
    file_ = phoneTasksFile->parent_path() / "cut-turns.json";
    HostFileArchive::load(*file_, cutTurnsLayout, [&](const nlohmann::json& e, const std::string& path) {
        const auto id = HostFileArchive::requiredString(e, "taskId", path);
        const auto at = parseInternetDateTime(HostFileArchive::requiredString(e, "cutAt", path));
        if (id.empty() || !at) throw std::runtime_error(path + " is not a cut turn");
        cuts_[id] = CutTurn{HostFileArchive::requiredString(e, "lastMessage", path), *at};
    });
}

void TaskCutTurns::note(const std::string& taskId, std::string lastMessage, Clock::WallTime at) {
    cuts_[taskId] = CutTurn{std::move(lastMessage), at};
    changed_ = true;
}

void TaskCutTurns::keepAtMost(std::size_t count) {
    while (cuts_.size() > count) {
        auto oldest = std::min_element(cuts_.begin(), cuts_.end(),
                                       [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        cuts_.erase(oldest);
    }
}

std::optional<TaskRecord> TaskCutTurns::apply(const TaskRecord& record, bool fromList) {
    auto it = cuts_.find(record.id);
    if (it == cuts_.end()) return std::nullopt;
    const auto updated = parseInternetDateTimeWithFraction(record.updatedAt);
    const bool later = updated && std::chrono::time_point_cast<std::chrono::milliseconds>(it->second.at + laterTurnMargin) < *updated;
    // A reader's list cannot know the turn was stopped, whatever status it read.
    if (!cutting_ && ((!fromList && isActive(record.status)) || later)) {
        cuts_.erase(it);
        write();
        return std::nullopt;
    }
    TaskRecord cut = record;
    cut.status = TaskStatus::interrupted;
    cut.pendingRequest.reset();
    if (!it->second.lastMessage.empty()) cut.lastMessage = it->second.lastMessage;
    return cut;
}

void TaskCutTurns::flush() {
    if (!changed_) return;
    changed_ = false;
    write();
}

void TaskCutTurns::write() {
    if (!file_) return;
    auto list = nlohmann::json::array();
    for (const auto& [id, cut] : cuts_)
        list.push_back({{"taskId", id}, {"lastMessage", cut.lastMessage}, {"cutAt", ProtocolJSON::timestamp(cut.at)}});
    HostFileArchive::save(*file_, cutTurnsLayout, std::move(list));
}

}  // namespace wendro
