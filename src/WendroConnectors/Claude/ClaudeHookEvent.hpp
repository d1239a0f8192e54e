#pragma once

// Claude Code's hook payloads as the host reads them, the questions of its AskUserQuestion tool,
// and the answers that go back (hook replies and the decision shared with the control channel).
// Everything here is a pure function of its arguments.

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct ClaudeAskedQuestions {
    static constexpr std::size_t maxQuestions = 8;
    static constexpr std::size_t maxOptions = 16;
    static constexpr std::size_t questionTextLimit = 2000;
    static constexpr std::size_t summaryLimit = 120;

    std::string rawInput;                    // the tool input, compact with sorted keys
    std::vector<PendingQuestion> questions;  // as the phone shows them
    std::vector<std::string> texts;          // the question texts as received, keys of "answers"

    bool operator==(const ClaudeAskedQuestions&) const = default;

    // Only for the tool "AskUserQuestion" with at least one usable question.
    static std::optional<ClaudeAskedQuestions> parse(const std::optional<std::string>& toolName, const JSONValue* input);

    std::string summary() const;
    std::string questionText() const;
    std::map<std::string, std::string> sameAnswerForAll(const std::string& answer) const;
    // The phone's answers, keyed by question position, as answers keyed by question text.
    std::map<std::string, std::string> answersFromPhone(const std::map<std::string, std::vector<std::string>>& answers) const;
    // The tool input with "answers" set to these.
    std::string inputWithAnswers(const std::map<std::string, std::string>& answers) const;
};

struct ClaudeHookEvent {
    enum class Kind { sessionStart, userPromptSubmit, permissionRequest, notification, stop, stopFailure, sessionEnd };
    static constexpr std::array<Kind, 7> allKinds = {
        Kind::sessionStart, Kind::userPromptSubmit, Kind::permissionRequest, Kind::notification,
        Kind::stop,         Kind::stopFailure,      Kind::sessionEnd};

    Kind kind = Kind::sessionStart;
    std::string sessionID;
    std::string cwd;
    std::optional<std::string> transcriptPath;
    std::optional<std::string> prompt;
    std::optional<std::string> toolName;
    std::optional<std::string> toolInput;  // a summary of the input, not the input
    std::optional<std::string> toolUseID;
    std::optional<std::string> notificationType;
    std::optional<std::string> message;
    std::optional<std::string> lastAssistantMessage;
    std::optional<std::string> error;
    std::optional<std::string> errorDetails;
    std::optional<ClaudeAskedQuestions> askedQuestions;

    bool operator==(const ClaudeHookEvent&) const = default;

    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(std::string_view text);
    // The command, path, pattern or URL of a tool input, else its compact JSON; a text as it is.
    static std::optional<std::string> summarizeToolInput(const JSONValue* input);
};

// None for a body that is not a JSON object or names no known event.
std::optional<ClaudeHookEvent> parseClaudeHookEventBody(std::string_view body);
std::optional<ClaudeHookEvent> parseClaudeHookEvent(const JSONValue& payload);

// The answer to a permission request, through a hook reply or the control channel.
struct ClaudePermissionDecision {
    enum class Behavior { allow, deny };
    Behavior behavior = Behavior::allow;
    std::optional<std::string> updatedInput;  // allow: a JSON object replacing the tool input
    std::string message;                      // deny: shown to claude with the refusal

    static ClaudePermissionDecision allow(std::optional<std::string> updatedInput = std::nullopt) {
        return {Behavior::allow, std::move(updatedInput), {}};
    }
    static ClaudePermissionDecision deny(std::string message) { return {Behavior::deny, std::nullopt, std::move(message)}; }
    bool operator==(const ClaudePermissionDecision&) const = default;
};

namespace ClaudeHookOutput {
// {"hookSpecificOutput":{"decision":{...},"hookEventName":"PermissionRequest"}}
std::string permissionDecision(const ClaudePermissionDecision& decision);
}  // namespace ClaudeHookOutput

// A permission request whose hold is gone but which the phone may still answer.
struct ClaudeLateRequest {
    std::string sessionID;
    PendingRequest request;
    std::optional<std::string> transcriptPath;
    std::chrono::system_clock::time_point since;
    bool operator==(const ClaudeLateRequest&) const = default;
};

}  // namespace wendro
