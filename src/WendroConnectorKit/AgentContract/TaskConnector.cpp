#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"

#include <utility>

namespace wendro {

std::string ConnectorRefusal::anotherTasksRequest(std::string_view requestId, std::string_view taskId) {
    return "审批请求 " + std::string(requestId) + " 属于另一个任务，不是 " + std::string(taskId);
}

asio::awaitable<ConnectorOutcome> TaskConnector::startTaskWithModel(std::string projectPath, std::string prompt,
                                                                    ImageFiles images, ModelSelection model) {
    if (!model.isEmpty()) {
        throw ConnectorError(std::string(ConnectorRefusal::cannotChooseModel));
    }
    co_return co_await startTask(std::move(projectPath), std::move(prompt), std::move(images));
}

asio::awaitable<ConnectorOutcome> TaskConnector::followUpWithModel(std::string taskId, std::string prompt, ImageFiles images,
                                                                   ModelSelection model) {
    if (!model.isEmpty()) {
        throw ConnectorError(std::string(ConnectorRefusal::cannotSwitchModel));
    }
    co_return co_await followUp(std::move(taskId), std::move(prompt), std::move(images));
}

asio::awaitable<ConnectorOutcome> TaskConnector::answerApproval(std::string taskId, std::string requestId,
                                                                ApprovalDecision decision) {
    co_return co_await answerApprovalWithAnswers(std::move(taskId), std::move(requestId), decision, std::nullopt);
}

asio::awaitable<ConnectorOutcome> TaskConnector::answerApprovalWithAnswers(std::string taskId, std::string requestId,
                                                                           ApprovalDecision decision,
                                                                           std::optional<ApprovalAnswers>) {
    co_return co_await answerApproval(std::move(taskId), std::move(requestId), decision);
}

asio::awaitable<void> TaskConnector::deleteDesktopSession(std::string) {
    throw ConnectorError(std::string(ConnectorRefusal::cannotDeleteDesktopSession));
    co_return;
}

asio::awaitable<void> TaskConnector::archiveOnProjectRemoval(std::string) { co_return; }

std::string TaskConnector::taskId(std::string_view nativeId) const {
    std::string id(rawValue(kind()));
    id += ':';
    id += nativeId;
    return id;
}

ConnectorError projectFolderError(const FailureDiagnosis& diagnosis, std::string_view path) {
    const bool denied = diagnosis.kind.rawValue() == "folderAccessDenied";
    std::string message = denied ? "Wendro 没有权限读取项目目录：" : "项目目录不存在：";
    message += path;
    return ConnectorError(std::move(message), false, diagnosis);
}

std::optional<ConnectorKind> connectorKindOfTaskId(std::string_view taskId) {
    const auto colon = taskId.find(':');
    if (colon == std::string_view::npos || colon + 1 >= taskId.size()) {
        return std::nullopt;
    }
    return fromRawValue<ConnectorKind>(taskId.substr(0, colon));
}

}  // namespace wendro
