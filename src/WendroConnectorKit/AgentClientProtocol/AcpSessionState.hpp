#pragma once

// What the host knows of one ACP session: the task record the phone sees, a bounded transcript
// built from the agent's updates and the phone's prompts, and the bookkeeping of the running
// turn, the pending permission request and the tool calls. Plain values changed only through the
// operations below, each a pure step; the connector decides when each one applies. Also the map
// between agent session ids and host task ids.

#include "WendroProtocol/Message.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AcpProtocol.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptEntry.hpp"

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

namespace AcpText {
// The text split at line breaks, empty pieces dropped, joined with one space and trimmed.
std::string foldLines(std::string_view text);
}  // namespace AcpText

struct AcpTranscript {
    static constexpr std::size_t maxItems = 500;

    struct Item {
        std::string id{};  // "<turn>-<segment>" for text, "tool-<tool call id>" for tools
        Message::Role role = Message::Role::user;
        std::string text{};
        std::vector<AcpImage> images{};
        std::string createdAt{};
        bool operator==(const Item&) const = default;
    };

    std::deque<Item> items{};  // oldest first
    int turn = 0;
    int segment = 0;
    bool pendingNewTurn = false;
    bool isComplete = false;  // holds the whole session

    // Streamed chunks of one role join the last item; nothing for empty text without images.
    void append(Message::Role role, const std::string& text, const std::vector<AcpImage>& images, const std::string& createdAt);
    // The tool's item gets its newest title in place, or is appended.
    void upsertTool(const AcpToolCall& call, const std::string& createdAt);
    // Empty again (no items, counters 0, both flags false).
    void clear();
    std::vector<TranscriptEntry> entries() const;
    bool operator==(const AcpTranscript&) const = default;

private:
    void trim();
};

struct AcpSessionState {
    static constexpr std::size_t titleLimit = 80;
    static constexpr std::size_t lastMessageLimit = 500;
    static constexpr std::size_t summaryLimit = 200;
    static constexpr std::size_t detailLimit = 2000;

    TaskRecord record{};
    AcpTranscript transcript{};
    bool running = false;
    std::optional<AcpPermissionRequest> pending{};
    std::string turnText{};
    std::map<std::string, AcpToolCall> tools{};
    bool titleLocked = false;
    bool promptRecordedThisTurn = false;
    TaskStatus statusBeforePending = TaskStatus::idle;

    AcpSessionState() = default;
    explicit AcpSessionState(TaskRecord taskRecord);

    void beginTurn(const std::string& text, const std::vector<AcpImage>& images, const std::string& updatedAt);
    // Never changes the record's status, last message or time.
    void apply(const AcpSessionUpdate& update, const std::string& createdAt);
    void finishTurn(std::optional<AcpStopReason> stopReason, const std::optional<std::string>& failure,
                    const std::string& updatedAt);
    void setPending(const AcpPermissionRequest& request, const std::string& updatedAt);
    void clearPending(const std::string& updatedAt);
    // Sets the title from a text, folded and clipped; false (and nothing changed) when it folds to nothing.
    bool takeTitle(std::string_view text);

    // What the phone sees of a permission request.
    static PendingRequest pendingRequest(const AcpPermissionRequest& request, const AcpToolCall& call);

    bool operator==(const AcpSessionState&) const = default;
};

// How host task ids are formed from agent session ids and read back.
struct AcpTaskIdentity {
    enum class Kind { acp, builtin };
    Kind kind = Kind::acp;
    std::string connectorId{};            // for acp
    TaskSource source = TaskSource::acp;  // for builtin

    static AcpTaskIdentity acp(std::string connectorId) { return {Kind::acp, std::move(connectorId), TaskSource::acp}; }
    static AcpTaskIdentity builtin(TaskSource source) { return {Kind::builtin, {}, source}; }

    std::string taskId(std::string_view sessionId) const;
    std::optional<std::string> sessionIdOfTask(std::string_view taskId) const;
    // The source of its records, and their connector id (acp only).
    TaskSource taskSource() const { return kind == Kind::acp ? TaskSource::acp : source; }
    std::optional<std::string> recordConnectorId() const {
        return kind == Kind::acp ? std::optional<std::string>(connectorId) : std::nullopt;
    }
    bool operator==(const AcpTaskIdentity&) const = default;
};

}  // namespace wendro
