// Tool permissions and questions: control requests of phone turns, PermissionRequest hooks of
// computer sessions, the holds kept for the phone, its answers, expiry and late answers.
#include "WendroConnectors/Claude/ClaudeConnector.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorStore.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"
#include "WendroConnectors/Claude/ClaudeConnectorLaunch.hpp"
#include "WendroConnectors/Claude/ClaudeText.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace wendro {

namespace {

constexpr double hookHoldTimeout = 1800;
constexpr double hookHoldForget = 1801;

}  // namespace

// --- control lines, one at a time in the order claude wrote them ---

void ClaudeConnector::queueControlLine(std::shared_ptr<ClaudeConnector> self, std::shared_ptr<Launch> launch, std::string line,
                                       std::optional<std::string> sessionID, bool overlong) {
    launch->lines.push_back(Launch::Line{std::move(line), std::move(sessionID), overlong});
    if (launch->draining) return;
    launch->draining = true;
    self->jobs_->spawn(self->strand(), drainControlLines(self, launch));
}

asio::awaitable<void> ClaudeConnector::drainControlLines(std::shared_ptr<ClaudeConnector> self,
                                                         std::shared_ptr<Launch> launch) {
    while (!launch->lines.empty()) {
        Launch::Line line = std::move(launch->lines.front());
        launch->lines.pop_front();
        if (line.overlong) {
            self->answerOverlongLine(line.text, launch->channel);
            continue;
        }
        try {
            co_await self->handleControlRequest(std::move(line.text), std::move(line.sessionID), launch->channel,
                                                launch->projectPath);
        } catch (const std::exception& error) {
            logger("claude").error("处理控制请求失败：", logPrivate(error.what()));
        }
    }
    launch->draining = false;
    for (auto& waiter : std::exchange(launch->drainedWaiters, {})) waiter->resumeReturning();
}

void ClaudeConnector::answerOverlongLine(const std::string& head, const std::shared_ptr<ClaudeControlChannel>& channel) {
    logger("claude").warning("claude 的一行输出超过 16 MiB，已丢弃");
    // A request left unanswered would stall the turn: say why it cannot be handled.
    auto requestID = ClaudeSessionHistory::jsonStringValue(head, "request_id", false);
    if (!requestID || requestID->empty() || head.find("\"control_request\"") == std::string::npos) return;
    channel->send(ClaudeControlOutput::errorResponse(*requestID, "这条控制请求超过 16 MiB，Wendro 处理不了"));
}

void ClaudeConnector::applyPendingRequest(Session& session, const std::optional<ClaudeAskedQuestions>& asked,
                                          const std::string& key, const std::optional<std::string>& toolName,
                                          const std::optional<std::string>& toolInputSummary) {
    PendingRequest request;
    request.id = key;
    if (asked) {
        session.status = TaskStatus::waitingInput;
        request.kind = PendingRequest::Kind::input;
        request.summary = asked->summary();
        request.question = asked->questionText();
        request.questions = asked->questions;
    } else {
        session.status = TaskStatus::waitingApproval;
        request.kind = PendingRequest::Kind::permission;
        request.summary = toolName ? *toolName : "请求权限";
        if (toolInputSummary) request.detail = ClaudeText::prefix(*toolInputSummary, detailLimit);
    }
    session.pendingRequest = std::move(request);
    session.failureDiagnosis.reset();
}

asio::awaitable<void> ClaudeConnector::handleControlRequest(std::string line, std::optional<std::string> sessionID,
                                                            std::shared_ptr<ClaudeControlChannel> channel,
                                                            std::string projectPath) {
    auto parsed = ClaudeControlRequest::parse(line);
    if (!parsed) co_return;
    if (auto* cancel = std::get_if<ClaudeControlRequest::Cancel>(&parsed->value)) {
        const std::optional<std::string> key = approvals_.controlRequestKey(channel, cancel->requestID);
        if (!key) co_return;
        approvals_.forget(*key);
        if (sessionWithPendingRequest(*key)) co_await schedulePublish(true);
        co_return;
    }
    if (auto* unsupported = std::get_if<ClaudeControlRequest::Unsupported>(&parsed->value)) {
        logger("claude").info("claude 发来不认识的控制请求 ", logPublic(unsupported->subtype));
        channel->send(ClaudeControlOutput::errorResponse(unsupported->requestID, "Wendro 不处理 " + unsupported->subtype));
        co_return;
    }
    const auto use = std::get<ClaudeControlRequest::CanUseTool>(parsed->value);
    if (!sessionID) {
        channel->send(ClaudeControlOutput::permissionResponse(
            use.requestID, ClaudePermissionDecision::deny("Wendro 还没认出这个会话"), use.input));
        co_return;
    }
    const std::string id = *sessionID;
    const auto input = JSONValue::tryParse(use.input);
    const JSONValue* inputObject = input && input->objectValue() ? &*input : nullptr;
    auto asked = ClaudeAskedQuestions::parse(use.toolName, inputObject);
    const std::string project = sessions_.contains(id) ? sessions_.at(id).projectPath : projectPath;
    if (!asked) {
        if (co_await store_->autoApproves(taskId(id), project)) {
            logger("claude").info("项目已开自动批准，放行 ", logPublic(use.toolName));
            channel->send(ClaudeControlOutput::permissionResponse(use.requestID, ClaudePermissionDecision::allow(), use.input));
            co_return;
        }
    }
    const std::string key = use.toolUseID.value_or(use.requestID);
    const std::string token = RandomID::uuid();
    approvals_.hold(key, PendingHold{PendingHold::Control{channel, use.requestID, use.input}, token, id},
                    asked ? std::optional(QuestionHold{id, *asked}) : std::nullopt);
    if (!turns_.isSuperseded(id)) {
        if (auto event = syntheticHookEvent(ClaudeHookEvent::Kind::permissionRequest, id, project)) {
            event->toolName = use.toolName;
            event->toolInput = ClaudeHookEvent::summarizeToolInput(inputObject);
            event->askedQuestions = asked;
            updateSession(*event, [&](Session& session, const ClaudeHookEvent& e) {
                applyPendingRequest(session, e.askedQuestions, key, e.toolName, e.toolInput);
            });
        }
    }
    co_await schedulePublish(true);
    jobs_->spawn(strand(), approvalTimer(key, token, approvalTimeout_, false), JobGroup::stopAtEnd);
}

asio::awaitable<void> ClaudeConnector::approvalTimer(std::string key, std::string token, double seconds, bool hookPath) {
    const auto delay = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
    if (hookPath) {
        // The hook server has answered the script with its fallback by now; only the entry goes,
        // at the end as well.
        auto forget = [key, token](ClaudeConnector& self) {
            if (auto* hold = self.approvals_.findHold(key); hold && hold->token == token) self.approvals_.takeHold(key);
        };
        return callLater(weak_from_this(), *clock_, delay, std::move(forget), CutWait::countsAsOver);
    }
    auto expire = [key, token](ClaudeConnector& self) { return self.expireApproval(key, token); };
    return callLater(weak_from_this(), *clock_, delay, std::move(expire), CutWait::countsAsOver);
}

// --- PermissionRequest hooks of computer sessions ---

asio::awaitable<LocalHookServer::Reply> ClaudeConnector::handlePermissionRequest(ClaudeHookEvent event) {
    // A process of ours asks through its control channel instead.
    if (turns_.isOwnTurn(event.sessionID)) co_return LocalHookServer::Reply(LocalHookServer::Response::noContent());
    const std::string key = event.toolUseID.value_or(RandomID::uuid());
    auto hold = LocalHookServer::Hold::make(hookHoldTimeout, [] { return LocalHookServer::Response::noContent(); });
    const std::string token = RandomID::uuid();
    approvals_.hold(key, PendingHold{PendingHold::Hook{hold}, token, event.sessionID},
                    event.askedQuestions ? std::optional(QuestionHold{event.sessionID, *event.askedQuestions}) : std::nullopt);
    if (!turns_.isSuperseded(event.sessionID))
        updateSession(event, [&](Session& session, const ClaudeHookEvent& e) {
            applyPendingRequest(session, e.askedQuestions, key, e.toolName, e.toolInput);
        });
    co_await schedulePublish(true);
    jobs_->spawn(strand(), approvalTimer(key, token, hookHoldForget, true), JobGroup::stopAtEnd);
    co_return LocalHookServer::Reply(hold);
}

// --- answers from the phone ---

asio::awaitable<ConnectorOutcome> ClaudeConnector::answerApprovalWithAnswers(std::string taskId, std::string requestId,
                                                                             ApprovalDecision decision,
                                                                             std::optional<ApprovalAnswers> answers) {
    co_return co_await onActor(resolveWithAnswers(std::move(taskId), std::move(requestId), decision, std::move(answers)));
}

asio::awaitable<ConnectorOutcome> ClaudeConnector::resolveWithAnswers(std::string taskId, std::string requestId,
                                                                      ApprovalDecision decision,
                                                                      std::optional<ApprovalAnswers> answers) {
    const std::string id = sessionID(taskId);
    if (auto* question = approvals_.question(requestId); question && question->sessionID == id) {
        ClaudePermissionDecision answer = ClaudePermissionDecision::deny("用户在手机上跳过了这个问题");
        if (decision == ApprovalDecision::allow) {
            auto mapped = question->asked.answersFromPhone(answers.value_or(ApprovalAnswers{}));
            if (mapped.empty()) throw ConnectorError("没有收到选项，请先选好再提交");
            answer = ClaudePermissionDecision::allow(question->asked.inputWithAnswers(mapped));
        }
        if (!co_await deliverDecision(requestId, id, std::move(answer)))
            co_return co_await resolveLateRequest(taskId, requestId, decision, std::move(answers));
        co_return outcome(id);
    }
    const PendingHold* found = approvals_.findHold(requestId);
    // A request of another task is not this task's to answer.
    if (!found || found->sessionID != id)
        co_return co_await resolveLateRequest(taskId, requestId, decision, std::move(answers));
    const PendingHold hold = *approvals_.takeHold(requestId);
    const ClaudePermissionDecision answer = decision == ApprovalDecision::allow
                                                ? ClaudePermissionDecision::allow()
                                                : ClaudePermissionDecision::deny("用户在手机上拒绝了");
    const bool isHook = std::holds_alternative<PendingHold::Hook>(hold.channel);
    bool delivered = false;
    if (isHook) {
        delivered = std::get<PendingHold::Hook>(hold.channel)
                        .hold->resolve(
                            LocalHookServer::Response{200, "application/json", ClaudeHookOutput::permissionDecision(answer)});
    } else {
        const auto& control = std::get<PendingHold::Control>(hold.channel);
        delivered = !control.channel->isClosed();
        control.channel->send(ClaudeControlOutput::permissionResponse(control.requestID, answer, control.input));
    }
    if (!delivered) co_return co_await resolveLateRequest(taskId, requestId, decision, std::move(answers));
    auto session = sessions_.find(id);
    const std::string cwd = session == sessions_.end() ? "" : session->second.projectPath;
    const bool interrupted = decision == ApprovalDecision::deny && isHook;
    if (auto event = syntheticHookEvent(ClaudeHookEvent::Kind::userPromptSubmit, id, cwd))
        updateSession(*event, [interrupted](Session& s, const ClaudeHookEvent&) {
            s.pendingRequest.reset();
            s.failureDiagnosis.reset();
            s.status = interrupted ? TaskStatus::interrupted : TaskStatus::running;
        });
    co_await schedulePublish(true);
    co_return outcome(id);
}

asio::awaitable<bool> ClaudeConnector::deliverDecision(std::string id, std::string sessionID,
                                                       ClaudePermissionDecision decision) {
    const PendingHold* found = approvals_.findHold(id);
    if (!found || found->sessionID != sessionID) co_return false;
    const PendingHold hold = *approvals_.takeHold(id);
    approvals_.forgetQuestion(id);
    if (auto* hook = std::get_if<PendingHold::Hook>(&hold.channel)) {
        if (!hook->hold->resolve(
                LocalHookServer::Response{200, "application/json", ClaudeHookOutput::permissionDecision(decision)}))
            co_return false;
    } else {
        const auto& control = std::get<PendingHold::Control>(hold.channel);
        if (control.channel->isClosed()) co_return false;
        control.channel->send(ClaudeControlOutput::permissionResponse(control.requestID, decision, control.input));
    }
    auto session = sessions_.find(sessionID);
    const std::string cwd = session == sessions_.end() ? "" : session->second.projectPath;
    if (auto event = syntheticHookEvent(ClaudeHookEvent::Kind::userPromptSubmit, sessionID, cwd))
        updateSession(*event, [&id](Session& s, const ClaudeHookEvent&) {
            if (s.pendingRequest && s.pendingRequest->id == id) s.pendingRequest.reset();
            s.status = TaskStatus::running;
            s.failureDiagnosis.reset();
        });
    co_await schedulePublish(true);
    co_return true;
}

// --- expiry, late answers and dropped holds ---

asio::awaitable<void> ClaudeConnector::expireApproval(std::string id, std::string token) {
    const PendingHold* found = approvals_.findHold(id);
    if (!found || found->token != token) co_return;
    const PendingHold hold = *approvals_.takeHold(id);
    approvals_.forgetQuestion(id);
    ClaudeApprovals::answerHold(hold, ClaudePermissionDecision::deny("手机上一直没有回应，这次没有执行"));
    for (const auto& [sessionID, session] : sessions_) {
        if (session.pendingRequest && session.pendingRequest->id == id) {
            approvals_.rememberLateRequest(ClaudeLateRequest{sessionID, *session.pendingRequest, std::nullopt, clock_->now()},
                                           id);
            break;
        }
    }
    if (sessionWithPendingRequest(id)) co_await schedulePublish(true);
}

bool ClaudeConnector::sessionWithPendingRequest(const std::string& id) {
    for (const auto& [sessionID, session] : sessions_) {
        if (!session.pendingRequest || session.pendingRequest->id != id) continue;
        if (auto event = syntheticHookEvent(ClaudeHookEvent::Kind::userPromptSubmit, sessionID, session.projectPath))
            updateSession(*event, [](Session& s, const ClaudeHookEvent&) {
                s.status = TaskStatus::running;
                s.pendingRequest.reset();
                s.failureDiagnosis.reset();
            });
        return true;
    }
    return false;
}

void ClaudeConnector::dropPendingHold(const Session& session) {
    if (!session.pendingRequest) return;
    const std::string id = session.pendingRequest->id;
    approvals_.forgetQuestion(id);
    if (auto hold = approvals_.takeHold(id))
        ClaudeApprovals::answerHold(*hold, ClaudePermissionDecision::deny("这一轮已经结束"));
}

std::string ClaudeConnector::approvalText(const PendingRequest& request) {
    std::vector<std::string> lines;
    const std::string detail = request.detail.value_or("");
    for (std::string_view piece : ClaudeText::splitLines(detail)) {
        std::string kept(UnicodeText::trimmed(piece));
        if (!kept.empty()) lines.push_back(std::move(kept));
    }
    if (lines.empty()) return "已批准：" + request.summary + "，请继续。";
    std::string line = ClaudeText::prefix(lines.front(), 200);
    if (lines.size() >= 2 || UnicodeText::characterCount(lines.front()) >= 201) line += "…";
    return "已批准：" + request.summary + " · " + line + "，请继续。";
}

std::optional<std::string> ClaudeConnector::questionsAnswerText(const std::vector<PendingQuestion>& questions,
                                                                const ApprovalAnswers& answers) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const PendingQuestion& question : questions) {
        auto given = answers.find(question.id);
        if (given == answers.end()) continue;
        std::string joined;
        for (const std::string& value : given->second) {
            std::string kept(UnicodeText::trimmed(value));
            if (kept.empty()) continue;
            if (!joined.empty()) joined += ", ";
            joined += kept;
        }
        if (!joined.empty()) pairs.emplace_back(UnicodeText::trimmed(question.question), std::move(joined));
    }
    if (pairs.empty()) return std::nullopt;
    if (questions.size() == 1) return pairs.front().second;
    std::string text;
    for (const auto& [question, answer] : pairs) {
        if (!text.empty()) text += "\n";
        std::string separator = "：";
        if (question.ends_with("？") || question.ends_with("：")) separator = "";
        else if (question.ends_with("?") || question.ends_with(":")) separator = " ";
        text += question + separator + answer;
    }
    return text;
}

std::optional<std::string> ClaudeConnector::answerText(ApprovalDecision decision, const ApprovalAnswers& answers,
                                                       const PendingRequest& request) {
    if (decision == ApprovalDecision::deny) return std::nullopt;
    if (!request.questions || request.questions->empty()) return approvalText(request);
    auto text = questionsAnswerText(*request.questions, answers);
    if (!text) throw ConnectorError("没有收到选项，请先选好再提交");
    return text;
}

asio::awaitable<ConnectorOutcome> ClaudeConnector::resolveLateRequest(std::string taskId, std::string requestId,
                                                                      ApprovalDecision decision,
                                                                      std::optional<ApprovalAnswers> answers) {
    const std::string id = sessionID(taskId);
    std::optional<ClaudeLateRequest> late;
    if (auto session = sessions_.find(id);
        session != sessions_.end() && session->second.pendingRequest && session->second.pendingRequest->id == requestId) {
        const bool ours = turns_.isOwnTurn(id);
        late = ClaudeLateRequest{id, *session->second.pendingRequest, ours ? std::nullopt : session->second.transcriptPath,
                                 clock_->now()};
    } else if (auto* stored = approvals_.lateRequest(requestId); stored && stored->sessionID == id) {
        late = *stored;
    }
    if (!late) throw ConnectorError("这条审批已经处理过了");
    const auto text = answerText(decision, answers.value_or(ApprovalAnswers{}), late->request);
    approvals_.forgetLateRequest(requestId);
    approvals_.forgetQuestion(requestId);
    if (auto session = sessions_.find(late->sessionID);
        session != sessions_.end() && session->second.pendingRequest && session->second.pendingRequest->id == requestId)
        session->second.pendingRequest.reset();
    co_await schedulePublish(true);
    if (late->transcriptPath) {
        const std::string path = *late->transcriptPath;
        auto job = [requestId, path] { return ClaudeSessionHistory::hasToolResult(requestId, path); };
        if (co_await offActor(std::move(job))) throw ConnectorError("这条请求已经在电脑上处理过了");
    }
    if (text) co_return co_await followUpHere(taskId, *text, {}, {});
    co_return outcome(late->sessionID);
}

}  // namespace wendro
