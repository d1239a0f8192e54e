// Hook events of the sessions the user runs at the computer.
#include "WendroConnectors/Claude/ClaudeConnector.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorStore.hpp"
#include "WendroConnectors/Claude/ClaudeFailure.hpp"
#include "WendroConnectors/Claude/ClaudeText.hpp"
#include "WendroConnectors/Claude/ClaudeTranscriptLines.hpp"

namespace wendro {

namespace {

constexpr std::uint64_t modelTailBytes = 65'536;

LocalHookServer::Reply noContent() { return LocalHookServer::Reply(LocalHookServer::Response::noContent()); }

}  // namespace

asio::awaitable<LocalHookServer::Reply> ClaudeConnector::handleHookRequest(LocalHookServer::Request request) {
    co_return co_await onActor(handleHookHere(std::move(request)));
}

asio::awaitable<LocalHookServer::Reply> ClaudeConnector::handleHookHere(LocalHookServer::Request request) {
    auto parsed = parseClaudeHookEventBody(request.body);
    if (!parsed || parsed->sessionID.empty()) co_return noContent();
    const std::string sessionID = parsed->sessionID;
    const auto queue = co_await hookQueues_.enter(sessionID);
    std::optional<LocalHookServer::Reply> reply;
    std::exception_ptr error;
    try {
        reply = co_await applyHook(std::move(*parsed));
    } catch (...) {
        error = std::current_exception();
    }
    hookQueues_.leave(sessionID, queue);
    if (error) std::rethrow_exception(error);
    co_return std::move(*reply);
}

asio::awaitable<LocalHookServer::Reply> ClaudeConnector::applyHook(ClaudeHookEvent event) {
    if (turns_.isSuperseded(event.sessionID) || computer_.isArchived(event.sessionID)) co_return noContent();
    using Kind = ClaudeHookEvent::Kind;
    switch (event.kind) {
    case Kind::sessionStart: {
        auto found = sessions_.find(event.sessionID);
        if (found == sessions_.end()) co_return noContent();
        if (event.transcriptPath && !event.transcriptPath->empty()) found->second.transcriptPath = event.transcriptPath;
        if (event.cwd.empty() || event.cwd == found->second.projectPath) co_return noContent();
        updateSession(event, [](Session& s, const ClaudeHookEvent& e) { s.projectPath = e.cwd; });
        break;
    }
    case Kind::userPromptSubmit:
        updateSession(event, [this](Session& s, const ClaudeHookEvent& e) {
            s.status = TaskStatus::running;
            s.failureDiagnosis.reset();
            s.pendingRequest.reset();
            s.turnStartedAt = clock_->now();
            if (s.titleSource != TitleSource::placeholder || !e.prompt) return;
            std::string title(UnicodeText::trimmed(stripContextTags(*e.prompt)));
            if (title.empty()) return;
            s.title = ClaudeText::prefix(title, titleLimit);
            s.titleSource = TitleSource::prompt;
        });
        break;
    case Kind::permissionRequest: co_return co_await handlePermissionRequest(std::move(event));
    case Kind::notification:
        if (event.notificationType != "idle_prompt" && event.notificationType != "agent_needs_input") co_return noContent();
        updateSession(event, [](Session& s, const ClaudeHookEvent&) {
            s.status = TaskStatus::waitingInput;
            s.failureDiagnosis.reset();
        });
        break;
    case Kind::stop: {
        // Both reads touch the transcript: off the connector.
        auto job = [event] {
            std::optional<std::string> model;
            if (event.transcriptPath) model = ClaudeSessionHistory::lastModel(*event.transcriptPath, modelTailBytes);
            return std::pair{model, finalAssistantMessage(event)};
        };
        // Plain locals, not bindings: the lambda below captures them, which clang 14 refuses for bindings.
        auto found = co_await offActor(std::move(job));
        const std::optional<std::string> model = std::move(found.first);
        const std::optional<std::string> lastMessage = std::move(found.second);
        std::optional<std::string> family;
        if (model) {
            models_.recordModel(*model, store_->connectors());
            if (auto match = ClaudeSessionHistory::modelFamily(*model)) family = match->family;
        }
        updateSession(event, [&](Session& s, const ClaudeHookEvent&) {
            s.status = TaskStatus::completed;
            s.failureDiagnosis.reset();
            s.pendingRequest.reset();
            if (lastMessage) s.lastMessage = lastMessage;
            if (family) s.model = family;
        });
        break;
    }
    case Kind::stopFailure:
        updateSession(event, [](Session& s, const ClaudeHookEvent& e) {
            const bool wasFailed = s.status == TaskStatus::failed;
            s.status = TaskStatus::failed;
            s.pendingRequest.reset();
            const std::optional<std::string>& first = e.lastAssistantMessage ? e.lastAssistantMessage
                                                                             : (e.errorDetails ? e.errorDetails : e.error);
            if (first) {
                std::string text(UnicodeText::trimmed(*first));
                if (!text.empty()) s.lastMessage = ClaudeText::prefix(text, lastMessageLimit);
            }
            if (auto diagnosis = classifyClaudeAPIError(e.error, e.errorDetails)) s.failureDiagnosis = diagnosis;
            else if (!wasFailed) s.failureDiagnosis.reset();
        });
        break;
    case Kind::sessionEnd: co_return co_await handleSessionHookEvent(std::move(event));
    }
    co_await schedulePublish(true);
    co_return noContent();
}

asio::awaitable<LocalHookServer::Reply> ClaudeConnector::handleSessionHookEvent(ClaudeHookEvent event) {
    auto found = sessions_.find(event.sessionID);
    if (found == sessions_.end() || turns_.isOwnTurn(event.sessionID)) co_return noContent();
    TaskStatus status;
    switch (found->second.status) {
    case TaskStatus::running:
    case TaskStatus::waitingApproval: status = TaskStatus::interrupted; break;
    case TaskStatus::waitingInput:
        status = found->second.pendingRequest ? TaskStatus::interrupted : TaskStatus::completed;
        break;
    default: co_return noContent();
    }
    const Session current = found->second;
    dropPendingHold(current);
    updateSession(event, [status](Session& s, const ClaudeHookEvent&) {
        s.status = status;
        s.failureDiagnosis.reset();
        s.pendingRequest.reset();
    });
    co_await schedulePublish(false);
    co_return noContent();
}

}  // namespace wendro
