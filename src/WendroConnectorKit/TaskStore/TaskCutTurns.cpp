#include "WendroConnectorKit/TaskStore/TaskCutTurns.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/TaskStore/HostFileArchive.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace wendro {
namespace {
constexpr HostFileArchive::FileLayout cutTurnsLayout{TaskCutTurns::fileName, LogArea::phoneTasks, "tasks"};
}  // namespace

void TaskCutTurns::load(const std::optional<std::filesystem::path>& phoneTasksFile) {
    if (!phoneTasksFile) return;
    file_ = phoneTasksFile->parent_path() / fileName;
    HostFileArchive::load(*file_, cutTurnsLayout, [&](const nlohmann::json& e, const std::string& path) {
        const auto id = HostFileArchive::requiredString(e, "taskId", path);
        const auto at = parseInternetDateTime(HostFileArchive::requiredString(e, "cutAt", path));
        if (id.empty() || !at) throw std::runtime_error(path + " is not a cut turn");
        CutTurn cut{HostFileArchive::requiredString(e, "lastMessage", path), *at, std::nullopt};
        // Without a status (files of earlier versions): a stop.
        if (auto status = e.find("status"); status != e.end() && *status == rawValue(TaskStatus::failed))
            cut.status = TaskStatus::failed;
        // Files of earlier versions keep no record; a damaged one leaves the cut without it.
        if (auto task = e.find("task"); task != e.end()) {
            try {
                auto record = ProtocolJSON::decodeJSON<TaskRecord>(*task);
                if (record.id == id) cut.record = std::move(record);
            } catch (const DecodingError&) {
            }
        }
        cuts_[id] = std::move(cut);
    });
}

void TaskCutTurns::note(const TaskRecord& task, Clock::WallTime at) {
    cuts_[task.id] = CutTurn{task.lastMessage.value_or(""), at, task};
    changed_ = true;
}

void TaskCutTurns::noteStop(const TaskRecord& task, bool endsTurn, Clock::WallTime now) {
    // What the connectors report while they stop at a shutdown is the cut turn itself.
    if (cutting_) return;
    auto it = cuts_.find(task.id);
    if (it == cuts_.end() && !endsTurn) return;
    // A stopped run that then ends in a failure stays stopped.
    if (!endsTurn && it->second.status != task.status) return;
    // The report's own time, so that the same report sent again changes nothing, and a later
    // one (the run's end) moves the margin of a later turn along.
    Clock::WallTime at = now;
    if (const auto updated = parseInternetDateTimeWithFraction(task.updatedAt)) at = *updated;
    if (it == cuts_.end()) it = cuts_.emplace(task.id, CutTurn{"", at, std::nullopt, task.status}).first;
    CutTurn& cut = it->second;
    const CutTurn before = cut;
    if (task.lastMessage && !task.lastMessage->empty()) cut.lastMessage = *task.lastMessage;
    cut.at = std::max(cut.at, at);
    cut.record = task;
    if (endsTurn) cut.status = task.status;
    // A stop or a failure is rare and should outlive a crash: written at once.
    if (cut.lastMessage != before.lastMessage || cut.at != before.at || cut.record != before.record ||
        cut.status != before.status)
        write();
}

void TaskCutTurns::keepAtMost(std::size_t count) {
    while (cuts_.size() > count) {
        auto oldest = std::min_element(cuts_.begin(), cuts_.end(),
                                       [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        cuts_.erase(oldest);
        changed_ = true;
    }
}

void TaskCutTurns::forget(const std::string& taskId) {
    if (cuts_.erase(taskId)) write();
}

std::vector<TaskRecord> TaskCutTurns::records() const {
    std::vector<TaskRecord> out;
    for (const auto& [id, cut] : cuts_)
        if (cut.record) out.push_back(*cut.record);
    return out;
}

std::optional<TaskRecord> TaskCutTurns::apply(const TaskRecord& record, bool fromList) {
    auto it = cuts_.find(record.id);
    if (it == cuts_.end()) return std::nullopt;
    const auto updated = parseInternetDateTimeWithFraction(record.updatedAt);
    const bool later = updated &&
                       std::chrono::time_point_cast<std::chrono::milliseconds>(it->second.at + laterTurnMargin) < *updated;
    // A reader's list cannot know the turn was stopped, whatever status it read.
    if (!cutting_ && ((!fromList && isActive(record.status)) || later)) {
        cuts_.erase(it);
        write();
        return std::nullopt;
    }
    TaskRecord cut = record;
    cut.status = it->second.status;
    cut.pendingRequest.reset();
    if (!it->second.lastMessage.empty()) cut.lastMessage = it->second.lastMessage;
    // The phone's prompt, where the agent's store has only a placeholder for the cut session.
    if (it->second.record && !it->second.record->title.empty()) cut.title = it->second.record->title;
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
    for (const auto& [id, cut] : cuts_) {
        nlohmann::json entry = {{"taskId", id}, {"lastMessage", cut.lastMessage}, {"cutAt", ProtocolJSON::timestamp(cut.at)}};
        if (cut.status == TaskStatus::failed) entry["status"] = rawValue(cut.status);
        if (cut.record) entry["task"] = ProtocolJSON::parse(ProtocolJSON::encode(*cut.record));
        list.push_back(std::move(entry));
    }
    HostFileArchive::save(*file_, cutTurnsLayout, std::move(list));
}

}  // namespace wendro
