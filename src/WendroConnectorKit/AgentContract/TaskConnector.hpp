#pragma once

// The one interface through which the dispatcher drives every agent family, the records that
// cross it, and the rules of host task ids ("<kind>:<the agent's own id>").

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/Command.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptEntry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

// What a connector reports after any operation on a task: start, follow-up, an answer to an
// approval or question, an interrupt. The dispatcher applies it the same way for all of them.
struct ConnectorOutcome {
    // A host task id, or a bare native id that the dispatcher qualifies.
    std::string taskId{};
    // true: the connector still drives the task, so the host's live ownership of taskId stays
    // after the call; false: the host releases it, which opens the store's hand-off window.
    bool retainsLiveOwnership = false;
    // true: the connector reports the turn as a run of this host's own.
    bool runsUnderWendro = false;

    bool operator==(const ConnectorOutcome&) const = default;
};

// The phone's model choice; both absent means no choice was made.
struct ModelSelection {
    std::optional<std::string> model{};
    std::optional<std::string> effort{};

    bool isEmpty() const { return !model && !effort; }
    bool operator==(const ModelSelection&) const = default;
};

// Locations of image files already saved on the host; empty means no images.
using ImageFiles = std::vector<std::string>;
using ApprovalDecision = Command::Approve::Decision;
using ApprovalAnswers = std::map<std::string, std::vector<std::string>>;

namespace ConnectorRefusal {
inline constexpr std::string_view cannotChooseModel = "这个 agent 不能从手机选模型";
inline constexpr std::string_view cannotSwitchModel = "这个 agent 不能从手机换模型";
inline constexpr std::string_view cannotDeleteDesktopSession = "这个 Agent 不支持删除电脑端会话";
inline constexpr std::string_view noImages = "这个 Agent 暂不支持发图";
// An approve that names a request another task waits on, whichever agent runs either task.
std::string anotherTasksRequest(std::string_view requestId, std::string_view taskId);
}  // namespace ConnectorRefusal

// Connectors serialise their own work; kind() and ownsAgentProcess() are constants answered
// from any thread. Operations fail by throwing, as a rule a ConnectorError.
class TaskConnector {
public:
    virtual ~TaskConnector() = default;

    virtual ConnectorKind kind() const = 0;
    // True when the connector launches the agent process itself.
    virtual bool ownsAgentProcess() const { return true; }

    virtual asio::awaitable<ConnectorOutcome> startTask(std::string projectPath, std::string prompt, ImageFiles images) = 0;
    // The dispatcher always calls this one. Default: without a choice, startTask; with one,
    // the refusal "这个 agent 不能从手机选模型" (an empty text counts as a choice).
    virtual asio::awaitable<ConnectorOutcome> startTaskWithModel(std::string projectPath, std::string prompt, ImageFiles images,
                                                                 ModelSelection model);

    virtual asio::awaitable<ConnectorOutcome> followUp(std::string taskId, std::string prompt, ImageFiles images) = 0;
    // Default: without a choice, followUp; with one, "这个 agent 不能从手机换模型".
    virtual asio::awaitable<ConnectorOutcome> followUpWithModel(std::string taskId, std::string prompt, ImageFiles images,
                                                                ModelSelection model);

    // A connector overrides this one or answerApprovalWithAnswers, each the other's default.
    // Default: answerApprovalWithAnswers without answers.
    virtual asio::awaitable<ConnectorOutcome> answerApproval(std::string taskId, std::string requestId,
                                                             ApprovalDecision decision);
    // The dispatcher always calls this one. Default: answerApproval, the answers dropped.
    virtual asio::awaitable<ConnectorOutcome> answerApprovalWithAnswers(std::string taskId, std::string requestId,
                                                                        ApprovalDecision decision,
                                                                        std::optional<ApprovalAnswers> answers);

    virtual asio::awaitable<ConnectorOutcome> interrupt(std::string taskId) = 0;
    // Default: "这个 Agent 不支持删除电脑端会话".
    virtual asio::awaitable<void> deleteDesktopSession(std::string taskId);
    // Lets the connector forget or archive a session the host dropped; swallows its own
    // failures. Default: nothing.
    virtual asio::awaitable<void> archiveOnProjectRemoval(std::string taskId);

    // "<kind>:" + nativeId, always prefixed.
    std::string taskId(std::string_view nativeId) const;
};

// The hub that serves every Agent Client Protocol agent as one connector of kind acp.
class MultiAgentConnector : public TaskConnector {
public:
    // Refuses when the named agent cannot take tasks from the phone.
    virtual asio::awaitable<void> checkCanStartTask(std::string agentId) = 0;
    virtual asio::awaitable<ConnectorOutcome> startTaskForAgent(std::string agentId, std::string projectPath,
                                                                std::string prompt, ImageFiles images) = 0;
};

// The transcript reader of one connector kind, registered beside the connectors.
class MessageReader {
public:
    struct Transcript {
        std::vector<TranscriptEntry> entries{};  // the most recent ones, oldest first
        bool hasMore = false;                    // older entries exist
    };

    virtual ~MessageReader() = default;
    virtual ConnectorKind kind() const = 0;
    // A limit below 1 counts as 1.
    virtual asio::awaitable<Transcript> transcript(std::string taskId, std::int64_t limit) = 0;
};

// The refusal of a start whose project-folder check failed: "Wendro 没有权限读取项目目录：" for
// a denied folder, else "项目目录不存在：", followed by the path; the diagnosis is kept.
ConnectorError projectFolderError(const FailureDiagnosis& diagnosis, std::string_view path);

// The kind a host task id names: the text before its first ":" must be a kind's raw value and
// at least one character must follow the ":".
std::optional<ConnectorKind> connectorKindOfTaskId(std::string_view taskId);

}  // namespace wendro
