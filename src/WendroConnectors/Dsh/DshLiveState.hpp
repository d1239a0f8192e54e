#pragma once

// What the phone sees of a DeepSeek Harness session: the live state folded from the events of a
// session the connector follows, the facts known of every session (from the web host's list,
// the local scan or a stored record), and the task records built from both.

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectors/Dsh/DshSessionRecords.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wendro {

struct DshToolCall {
    std::string name;  // "tool" when the event named none
    std::optional<std::string> arguments;
    bool operator==(const DshToolCall&) const = default;
};

struct DshLiveState {
    static constexpr std::size_t maxLastMessage = 500;
    static constexpr std::size_t maxTools = 64;

    bool running = false;
    std::optional<std::string> lastMessage;
    std::optional<DshTurnEndReason> turnEnd;
    std::optional<std::string> title;
    std::optional<DshTime> updatedAt;
    std::map<std::string, DshToolCall> tools;      // by call id
    std::map<std::string, std::string> approvals;  // open approval id -> call id
    bool repliedThisTurn = false;
    std::vector<std::string> toolOrder;  // call ids as they first came

    bool operator==(const DshLiveState&) const = default;

    // Folds one event in; gives the call id an "approval/decided" event released.
    std::optional<std::string> apply(const DshSessionEvent& event);
};

// A session's waiting request as the phone shows it, with the status it gives the task.
using DshPending = std::pair<TaskStatus, PendingRequest>;

struct DshSessionFacts {
    static constexpr std::chrono::seconds idleAfter{86'400};
    static constexpr std::chrono::seconds window{604'800};
    static constexpr std::size_t maxTitle = 80;

    std::string sessionId;
    std::string cwd;  // never empty
    std::optional<std::string> title;
    std::optional<DshTime> createdAt;
    DshTime updatedAt;
    bool webRunning = false;
    bool openTurnRecent = false;

    bool operator==(const DshSessionFacts&) const = default;

    // None for blank and sub-agent sessions and those without a folder or an update time.
    static std::optional<DshSessionFacts> fromWeb(const DshWebSessionSummary& summary);

    TaskRecord taskRecord(const DshLiveState* live, const std::optional<DshPending>& pending, const TaskRecord* existing,
                          bool controllable, DshTime now) const;
    // One pass: these facts and the embedded agent's dsh records, newest first.
    static std::vector<TaskRecord> taskRecords(const std::vector<DshSessionFacts>& facts,
                                               const std::vector<TaskRecord>& acpTasks,
                                               const std::map<std::string, DshLiveState>& live, bool controllable, DshTime now);
};

// "dsh:" + the session id.
std::string dshTaskId(std::string_view sessionId);
// The title is empty, the project's name or the session id.
bool hasPlaceholderTitle(const TaskRecord& record);

}  // namespace wendro
