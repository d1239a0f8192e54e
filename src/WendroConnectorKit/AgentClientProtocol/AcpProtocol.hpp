#pragma once

// What travels between the host and an Agent Client Protocol agent, as plain values, and the
// lenient codecs between them and JSON. No decoder throws: a message without what a value needs
// gives no value, an unknown "sessionUpdate" kind gives `Other`, a member of the wrong JSON type
// counts as absent. The caller decides whether to log, refuse or ignore.

#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Transport/JSONRPCPeer.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wendro {

enum class AcpStopReason { endTurn, maxTokens, maxTurnRequests, refusal, cancelled };

template <>
struct EnumInfo<AcpStopReason> {
    static constexpr std::string_view typeName = "AcpStopReason";
    static constexpr std::array<std::string_view, 5> rawValues = {"end_turn", "max_tokens", "max_turn_requests", "refusal",
                                                                  "cancelled"};
};

struct AcpCapabilities {
    std::int64_t protocolVersion = 0;
    bool loadSession = false;
    bool images = false;
    bool listSessions = false;
    bool resumeSession = false;
    std::int64_t authMethodCount = 0;

    bool canReopenSessions() const { return loadSession || resumeSession; }
    bool operator==(const AcpCapabilities&) const = default;
};

struct AcpImage {
    std::string base64{};
    std::string mimeType{};
    bool operator==(const AcpImage&) const = default;
};

struct AcpToolCall {
    std::string toolCallId{};  // never empty
    std::optional<std::string> title{};
    std::optional<std::string> kind{};
    std::optional<std::string> status{};
    std::optional<std::string> rawInput{};
    std::optional<std::string> contentText{};

    // The known call with every field the update has replaced; an update never clears a field.
    AcpToolCall merged(const AcpToolCall& update) const;
    // What the phone is told the approval is about.
    PendingRequest::Kind pendingKind() const;
    bool operator==(const AcpToolCall&) const = default;
};

struct AcpSessionUpdate {
    struct UserMessage {
        std::string text{};
        std::vector<AcpImage> images{};
        bool operator==(const UserMessage&) const = default;
    };
    struct AgentMessage {
        std::string text{};
        std::vector<AcpImage> images{};
        bool operator==(const AgentMessage&) const = default;
    };
    struct ToolCall {
        AcpToolCall call{};
        bool operator==(const ToolCall&) const = default;
    };
    struct ToolCallUpdate {
        AcpToolCall call{};
        bool operator==(const ToolCallUpdate&) const = default;
    };
    struct SessionInfo {
        std::optional<std::string> title{};
        bool operator==(const SessionInfo&) const = default;
    };
    struct Other {
        std::string kind{};  // the "sessionUpdate" text, empty when there was none
        bool operator==(const Other&) const = default;
    };
    struct Thought {
        bool operator==(const Thought&) const = default;
    };

    std::variant<UserMessage, AgentMessage, ToolCall, ToolCallUpdate, SessionInfo, Other, Thought> value{Other{}};
    bool operator==(const AcpSessionUpdate&) const = default;
};

struct AcpPermissionOption {
    std::string optionId{};
    std::string name{};
    std::string kind{};  // "allow_once", "allow_always", "reject_once", "reject_always" are acted on
    bool operator==(const AcpPermissionOption&) const = default;
};

struct AcpPermissionRequest {
    std::string sessionId{};
    AcpToolCall toolCall{};
    std::vector<AcpPermissionOption> options{};

    // The allow_once options, then the allow_always ones, each name once.
    std::vector<AcpPermissionOption> allowChoices() const;
    // The phone's question that picks among the allow choices; none without them.
    std::optional<PendingQuestion> scopeQuestion() const;
    std::optional<std::string> defaultOptionId(Command::Approve::Decision decision) const;
    // The allow choice the single "scope" answer names, else the decision's default.
    std::optional<std::string> optionId(Command::Approve::Decision decision,
                                        const std::optional<std::map<std::string, std::vector<std::string>>>& answers) const;
    bool operator==(const AcpPermissionRequest&) const = default;
};

struct AcpPermissionOutcome {
    enum class Kind { selected, cancelled, unanswered };
    Kind kind = Kind::unanswered;
    std::string optionId{};  // for `selected`

    static AcpPermissionOutcome selected(std::string optionId) { return {Kind::selected, std::move(optionId)}; }
    static AcpPermissionOutcome cancelled() { return {Kind::cancelled, {}}; }
    static AcpPermissionOutcome unanswered() { return {Kind::unanswered, {}}; }
    bool operator==(const AcpPermissionOutcome&) const = default;
};

struct AcpSessionInfo {
    using Time = std::chrono::sys_time<std::chrono::milliseconds>;
    std::string sessionId{};  // never empty
    std::string cwd{};
    std::optional<std::string> title{};
    std::optional<Time> updatedAt{};
    bool operator==(const AcpSessionInfo&) const = default;
};

struct AcpMcpServer {
    std::string name{};
    std::string command{};
    std::vector<std::string> args{};
    std::map<std::string, std::string> env{};

    // The MCP server through which an agent reaches the host's agent tools.
    static AcpMcpServer agentTools(const AgentToolsInjection& injection);
    bool operator==(const AcpMcpServer&) const = default;
};

struct AcpHello {
    struct Capabilities {
        bool prompt = false;
        bool cancel = false;
        bool newSession = false;
        bool operator==(const Capabilities&) const = default;
    };
    std::string id{};
    std::int64_t version = 0;
    std::optional<std::int64_t> pid{};
    Capabilities capabilities{};
    bool operator==(const AcpHello&) const = default;
};

// An error whose message the phone shows unchanged.
class AcpConnectorError : public std::exception {
public:
    enum class Reason { sessionBusyElsewhere, transcriptUnavailable };
    AcpConnectorError(Reason reasonValue, std::string messageValue) : reason(reasonValue), message(std::move(messageValue)) {}
    const char* what() const noexcept override { return message.c_str(); }
    Reason reason;
    std::string message;
};

namespace AcpProtocol {

inline constexpr std::int64_t protocolVersion = 1;
inline constexpr std::int64_t authRequiredCode = -32000;
inline constexpr std::int64_t noAnswerCode = -32001;
inline constexpr std::string_view scopeQuestionId = "scope";

struct ContentBlock {
    std::string text{};
    std::vector<AcpImage> images{};
    bool operator==(const ContentBlock&) const = default;
};

AcpCapabilities decodeCapabilities(const JSONValue& initializeResult);
// `update` is the "update" member of "session/update" params.
AcpSessionUpdate decodeSessionUpdate(const JSONValue& update);
// A missing block (none) reads as null.
ContentBlock decodeContentBlock(const JSONValue* block);
std::optional<AcpToolCall> decodeToolCall(const JSONValue* object);
std::optional<AcpPermissionRequest> decodePermissionRequest(const JSONValue& params);
std::optional<AcpPermissionOption> decodePermissionOption(const JSONValue& option);
JSONValue encodePermissionOutcome(const AcpPermissionOutcome& outcome);
std::optional<AcpSessionInfo> decodeSessionInfo(const JSONValue& entry);
JSONValue encodeMcpServer(const AcpMcpServer& server);
std::optional<AcpHello> decodeHello(const JSONValue& params);
// The agent says another program holds the session open for writing.
bool isBusyElsewhere(const JSONRPCError& error);

// The scratch folder `agent check` runs an agent in (a mkdtemp pattern under the temporary
// folder): a session the agent keeps of it is the check's, which no phone lists.
std::string checkFolderPattern();
bool isCheckFolder(std::string_view path);

// Helpers of the codecs, shared with the client and the connector.
// The integer reading of a member: an integer, or a double without fraction that fits.
std::optional<std::int64_t> integerMember(const JSONValue& object, std::string_view key);
// A string member, or none for a missing member or one of another type.
const std::string* stringMember(const JSONValue& object, std::string_view key);
// True only for a JSON true.
bool booleanMember(const JSONValue& object, std::string_view key);

}  // namespace AcpProtocol

}  // namespace wendro
