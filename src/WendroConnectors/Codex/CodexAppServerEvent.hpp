#pragma once

// The plain values that the Codex app-server client reads from the app-server's JSON and hands to
// the connector: thread and turn states, items and their file changes, notifications, server
// requests and the events of the client's stream.

#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectors/Codex/CodexMessage.hpp"
#include "WendroConnectors/Codex/CodexProcessLauncher.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct CodexThreadStatus {
    enum class Case { notLoaded, idle, active, systemError, unknown };
    Case value = Case::unknown;
    std::string text{};  // the text read, for unknown

    static CodexThreadStatus fromText(std::string_view text);
    bool operator==(const CodexThreadStatus&) const = default;
};

struct CodexTurnStatus {
    enum class Case { inProgress, completed, interrupted, failed, unknown };
    Case value = Case::unknown;
    std::string text{};

    static CodexTurnStatus fromText(std::string_view text);
    bool operator==(const CodexTurnStatus&) const = default;
};

struct CodexFileChange {
    std::string path{};
    std::string kind = "update";
    std::string diff{};

    // None without a string path.
    static std::optional<CodexFileChange> fromJSON(const JSONValue& value);
    bool operator==(const CodexFileChange&) const = default;
};

struct CodexItem {
    std::string id{};
    std::string type{};
    std::optional<std::string> text{};
    std::optional<std::string> command{};
    std::vector<CodexFileChange> changes{};
    JSONValue raw{};

    // None without a string id and type.
    static std::optional<CodexItem> fromJSON(const JSONValue& value);
    bool operator==(const CodexItem&) const = default;
};

// One notification; the members that its case does not use stay empty.
struct CodexNotification {
    enum class Case {
        threadStarted,        // threadId, thread
        threadStatusChanged,  // threadId, threadStatus
        turnStarted,          // threadId, turnId (empty when absent)
        turnCompleted,        // threadId, turnId, turnStatus, error, errorInfo
        agentMessageDelta,    // threadId, itemId (empty when absent), delta
        itemStarted,          // threadId, turnId (optional), item
        itemCompleted,        // threadId, turnId (optional), item
        serverError,          // message
        other,                // method, params
    };

    Case value = Case::other;
    std::string threadId{};
    JSONValue thread{};
    CodexThreadStatus threadStatus{};
    std::optional<std::string> turnId{};
    CodexTurnStatus turnStatus{};
    std::optional<std::string> error{};
    std::optional<std::string> errorInfo{};
    std::string itemId{};
    std::string delta{};
    std::optional<CodexItem> item{};
    std::string message{};
    std::string method{};
    JSONValue params{};

    // Always a notification: a method it does not know, or one that lacks a required member,
    // gives the case other.
    static CodexNotification parse(const std::string& method, const JSONValue& params);
    bool operator==(const CodexNotification&) const = default;
};

// The error message of a turn's error member (a string, or an object's string "message").
std::optional<std::string> codexTurnErrorMessage(const JSONValue* error);
// The error info of a turn's error member: its string codexErrorInfo, or the one member name of
// an object codexErrorInfo.
std::optional<std::string> codexTurnErrorInfo(const JSONValue* error);

struct CodexServerRequest {
    struct Kind {
        enum class Case { commandExecution, fileChange, permissions, userInput, other };
        Case value = Case::other;
        std::string method{};  // for other

        static Kind fromMethod(std::string_view method);
        bool operator==(const Kind&) const = default;
    };

    CodexRequestID id = CodexRequestID::number(0);
    std::string method{};
    Kind kind{};
    std::optional<std::string> threadId{};
    std::optional<std::string> turnId{};
    std::optional<std::string> itemId{};
    JSONValue params{};
    std::vector<CodexFileChange> fileChanges{};

    static CodexServerRequest make(CodexRequestID id, std::string method, JSONValue params,
                                   std::vector<CodexFileChange> fileChanges);
    bool operator==(const CodexServerRequest&) const = default;
};

struct CodexAppServerEvent {
    enum class Case { started, ready, notification, serverRequest, exited, resumingAfterRestart };

    Case value = Case::started;
    std::int64_t generation = 0;                      // started, ready
    std::optional<CodexNotification> notification{};  // notification
    std::optional<CodexServerRequest> request{};      // serverRequest
    CodexProcessExit exit{};                          // exited
    std::optional<double> restartingIn{};             // exited: seconds until the next launch
    std::vector<std::string> threadIds{};             // resumingAfterRestart
};

}  // namespace wendro
