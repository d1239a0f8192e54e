#include "WendroConnectors/Dsh/DshLiveState.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"
#include "WendroConnectors/Dsh/DshTranscriptParser.hpp"

#include <algorithm>

namespace wendro {
namespace {

std::optional<std::string> textOf(const JSONValue* value) {
    if (value == nullptr || value->stringValue() == nullptr) return std::nullopt;
    return *value->stringValue();
}

std::optional<DshTime> parseTime(const std::string& text) {
    const auto parsed = parseInternetDateTime(text);
    if (!parsed) return std::nullopt;
    return std::chrono::time_point_cast<DshTime::duration>(*parsed);
}

}  // namespace

std::string dshTaskId(std::string_view sessionId) { return "dsh:" + std::string(sessionId); }

std::optional<std::string> DshLiveState::apply(const DshSessionEvent& event) {
    if (event.surfaceOp && (event.surfaceOp->stringValue() == nullptr || *event.surfaceOp->stringValue() != "append"))
        return std::nullopt;
    bool stamp = false;
    const JSONValue& data = event.data;
    if (event.type == "turn/start") {
        running = true;
        turnEnd.reset();
        repliedThisTurn = false;
        stamp = true;
    } else if (event.type == "turn/end") {
        running = false;
        turnEnd = event.turnEndReason();
        if (!repliedThisTurn && turnEnd->kind == DshTurnEndReason::Kind::error && turnEnd->message &&
            !UnicodeText::trimmed(*turnEnd->message).empty()) {
            lastMessage = SessionFormatting::clipped(*turnEnd->message, maxLastMessage);
        }
        stamp = true;
    } else if (event.type == "assistant/message") {
        if (const auto text = event.messageText(); text && !UnicodeText::trimmed(*text).empty()) {
            lastMessage = SessionFormatting::clipped(*text, maxLastMessage);
            repliedThisTurn = true;
        }
        stamp = true;
    } else if (event.type == "user/message") {
        if (event.sourceKind() != "user") return std::nullopt;
        stamp = true;
    } else if (event.type == "session/title") {
        if (const auto text = textOf(data["title"]); text && !UnicodeText::trimmed(*text).empty())
            title = std::string(UnicodeText::trimmed(*text));
    } else if (event.type == "tool/call") {
        const auto callId = textOf(data["callId"]);
        if (!callId || callId->empty()) return std::nullopt;
        if (!tools.contains(*callId)) toolOrder.push_back(*callId);
        tools[*callId] = DshToolCall{textOf(data["name"]).value_or("tool"), textOf(data["arguments"])};
        if (toolOrder.size() > maxTools) {
            tools.erase(toolOrder.front());
            toolOrder.erase(toolOrder.begin());
        }
    } else if (event.type == "approval/asked") {
        const auto id = textOf(data["id"]);
        const auto callId = textOf(data["callId"]);
        if (id && callId) approvals[*id] = *callId;
    } else if (event.type == "approval/decided") {
        const auto id = textOf(data["id"]);
        if (!id) return std::nullopt;
        const auto found = approvals.find(*id);
        if (found == approvals.end()) return std::nullopt;
        std::string callId = std::move(found->second);
        approvals.erase(found);
        return callId;
    }
    if (stamp && event.time && (!updatedAt || *updatedAt < *event.time)) updatedAt = event.time;
    return std::nullopt;
}

std::optional<DshSessionFacts> DshSessionFacts::fromWeb(const DshWebSessionSummary& summary) {
    if (summary.blank || summary.origin == "subagent" || !summary.cwd || summary.cwd->empty() || !summary.updatedAt)
        return std::nullopt;
    return DshSessionFacts{summary.sessionId,  *summary.cwd,    summary.title, std::nullopt,
                           *summary.updatedAt, summary.running, false};
}

bool hasPlaceholderTitle(const TaskRecord& record) {
    const std::string sessionId = record.id.starts_with("dsh:") ? record.id.substr(4) : std::string();
    return record.title.empty() || record.title == record.projectName || record.title == sessionId;
}

TaskRecord DshSessionFacts::taskRecord(const DshLiveState* live, const std::optional<DshPending>& pending,
                                       const TaskRecord* existing, bool controllable, DshTime now) const {
    const DshTime liveUpdated = live && live->updatedAt ? *live->updatedAt : DshTime::min();
    const DshTime lastActivity = std::max(updatedAt, liveUpdated);
    const std::string projectName = SessionFormatting::projectName(cwd);
    std::string shownTitle = SessionFormatting::clipped(
        DshTranscriptParser::oneLine(live && live->title ? *live->title : title.value_or("")), maxTitle);
    if (shownTitle.empty()) shownTitle = projectName.empty() ? sessionId : projectName;

    TaskRecord record;
    record.id = dshTaskId(sessionId);
    record.source = TaskSource::dsh;
    record.title = shownTitle;
    record.projectPath = cwd;
    record.projectName = projectName;
    record.lastMessage = live ? live->lastMessage : std::nullopt;
    record.origin = TaskOrigin::desktop;
    record.controllable = controllable;
    record.updatedAt = ProtocolJSON::timestamp(lastActivity);
    record.startedAt = ProtocolJSON::timestamp(std::min(createdAt.value_or(lastActivity), lastActivity));

    const bool running = webRunning || (live && live->running);
    const auto idleRule = [&](TaskStatus status) { return now - lastActivity > idleAfter ? TaskStatus::idle : status; };
    if (pending) {
        record.status = pending->first;
        record.pendingRequest = pending->second;
    } else if (running) {
        record.status = TaskStatus::running;
    } else if (openTurnRecent && (!live || !live->updatedAt || updatedAt > *live->updatedAt)) {
        record.status = TaskStatus::running;
    } else if (live && live->turnEnd) {
        using K = DshTurnEndReason::Kind;
        switch (live->turnEnd->kind) {
        case K::completed: record.status = idleRule(TaskStatus::completed); break;
        case K::aborted:
        case K::interrupted: record.status = idleRule(TaskStatus::interrupted); break;
        default: record.status = idleRule(TaskStatus::failed); break;
        }
    } else {
        record.status = idleRule(TaskStatus::completed);
    }

    if (existing) {
        record.lastMessage = live && live->lastMessage ? live->lastMessage : existing->lastMessage;
        if (!pending && !running && !openTurnRecent && existing->updatedAt >= record.updatedAt) {
            record.status = existing->status;
            record.pendingRequest = existing->pendingRequest;
            if (existing->lastMessage) record.lastMessage = existing->lastMessage;
        }
        if (!hasPlaceholderTitle(*existing)) record.title = existing->title;
        record.startedAt = std::min(existing->startedAt, record.startedAt);
    }
    return record;
}

std::vector<TaskRecord> DshSessionFacts::taskRecords(const std::vector<DshSessionFacts>& facts,
                                                     const std::vector<TaskRecord>& acpTasks,
                                                     const std::map<std::string, DshLiveState>& live, bool controllable,
                                                     DshTime now) {
    std::map<std::string, const TaskRecord*> existing;
    for (const auto& task : acpTasks) {
        if (task.source == TaskSource::dsh) existing.emplace(task.id, &task);
    }
    std::map<std::string, TaskRecord> records;
    for (const auto& f : facts) {
        if (now - f.updatedAt > window) continue;
        const auto state = live.find(f.sessionId);
        const auto known = existing.find(dshTaskId(f.sessionId));
        TaskRecord record = f.taskRecord(state == live.end() ? nullptr : &state->second, std::nullopt,
                                         known == existing.end() ? nullptr : known->second, controllable, now);
        records.insert_or_assign(record.id, std::move(record));
    }
    for (const auto& [id, task] : existing) {
        if (records.contains(id)) continue;
        const auto updated = parseTime(task->updatedAt);
        if (!updated || now - *updated > window) continue;
        TaskRecord kept = *task;
        kept.controllable = controllable;
        records.emplace(id, std::move(kept));
    }
    std::vector<TaskRecord> sorted;
    for (auto& [id, record] : records) sorted.push_back(std::move(record));
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TaskRecord& a, const TaskRecord& b) { return a.updatedAt > b.updatedAt; });
    return sorted;
}

}  // namespace wendro
