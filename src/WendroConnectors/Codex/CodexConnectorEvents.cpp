// The Codex connector's side of the app-server's own messages: notifications that move threads
// and turns, server requests that ask the phone, the connector's own answers and the model list.

#include "WendroConnectors/Codex/CodexConnector.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorStore.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectors/Codex/CodexApproval.hpp"

namespace wendro {

namespace {

const PlatformLogger& log() { return logger("codexconnector"); }

std::string cut(std::string_view text, std::size_t limit) { return std::string(UnicodeText::characterPrefix(text, limit)); }

// A non-blank string member, as received.
std::optional<std::string> nonBlank(const JSONValue* object, std::string_view key) {
    if (!object) return std::nullopt;
    const JSONValue* value = (*object)[key];
    if (!value || !value->stringValue() || UnicodeText::trimmed(*value->stringValue()).empty()) return std::nullopt;
    return *value->stringValue();
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string summaryLine(std::string_view text) {
    return cut(UnicodeText::collapsedWhiteSpace(text), CodexConnector::summaryLimit);
}

std::optional<std::string> detailText(std::string_view text) {
    std::string_view trimmed = UnicodeText::trimmed(text);
    if (trimmed.empty()) return std::nullopt;
    return cut(trimmed, CodexConnector::detailLimit);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

std::optional<TaskStatus> impliedStatus(const CodexNotification& n) {
    using C = CodexNotification::Case;
    if (n.value == C::threadStatusChanged) {
        switch (n.threadStatus.value) {
        case CodexThreadStatus::Case::idle: return TaskStatus::idle;
        case CodexThreadStatus::Case::active: return TaskStatus::running;
        case CodexThreadStatus::Case::systemError: return TaskStatus::failed;
        default: return std::nullopt;
        }
    }
    if (n.value == C::turnStarted) return TaskStatus::running;
    if (n.value == C::turnCompleted) {
        switch (n.turnStatus.value) {
        case CodexTurnStatus::Case::inProgress: return TaskStatus::running;
        case CodexTurnStatus::Case::completed: return TaskStatus::completed;
        case CodexTurnStatus::Case::interrupted: return TaskStatus::interrupted;
        case CodexTurnStatus::Case::failed: return TaskStatus::failed;
        default: return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> requestKeyOf(const JSONValue* requestId) {
    if (!requestId) return std::nullopt;
    if (requestId->kind() == JSONValue::Kind::integer || requestId->kind() == JSONValue::Kind::number) {
        if (auto n = requestId->intValue()) return "#" + std::to_string(*n);
        return std::nullopt;
    }
    if (const std::string* text = requestId->stringValue()) return "$" + *text;
    return std::nullopt;
}

std::string_view kindName(PendingRequest::Kind kind) {
    switch (kind) {
    case PendingRequest::Kind::command: return "command";
    case PendingRequest::Kind::fileChange: return "fileChange";
    case PendingRequest::Kind::permission: return "permission";
    case PendingRequest::Kind::input: return "input";
    }
    return "command";
}

void describeCommand(PendingRequest& pending, const JSONValue& params, const std::optional<std::string>& reason) {
    pending.kind = PendingRequest::Kind::command;
    if (auto command = nonBlank(&params, "command")) {
        pending.summary = summaryLine("执行命令：" + *command);
    } else {
        pending.summary = summaryLine(reason.value_or("请求执行命令"));
    }
    std::vector<std::string> lines;
    if (reason) lines.push_back(*reason);
    if (const JSONValue* cwd = params["cwd"]; cwd && cwd->stringValue()) {
        std::string_view trimmed = UnicodeText::trimmed(*cwd->stringValue());
        if (!trimmed.empty()) lines.push_back("工作目录：" + std::string(trimmed));
    }
    pending.detail = detailText(join(lines, "\n"));
}

void describeFileChange(PendingRequest& pending, const std::vector<CodexFileChange>& changes,
                        const std::optional<std::string>& reason) {
    pending.kind = PendingRequest::Kind::fileChange;
    if (changes.empty()) {
        pending.summary = summaryLine(reason.value_or("请求修改文件"));
        if (reason) pending.detail = detailText(*reason);
        return;
    }
    std::vector<std::string> names;
    std::vector<std::string> blocks;
    for (const auto& change : changes) {
        names.push_back(lastPathComponent(change.path));
        blocks.push_back("--- " + change.path + " (" + change.kind + ")\n" + change.diff);
    }
    pending.summary = summaryLine("修改 " + std::to_string(changes.size()) + " 个文件：" + join(names, "、"));
    pending.detail = detailText(join(blocks, "\n"));
    if (!pending.detail && reason) pending.detail = detailText(*reason);
}

}  // namespace

// --- notifications ------------------------------------------------------------------------------

asio::awaitable<void> CodexConnector::handleNotification(CodexNotification n) {
    using C = CodexNotification::Case;
    std::string tid;
    if (n.value == C::serverError) co_return;
    if (n.value == C::other) {
        const JSONValue* threadId = n.params["threadId"];
        if (!threadId || !threadId->stringValue()) co_return;
        tid = *threadId->stringValue();
        if (n.method == "thread/deleted") {
            forgetThread(tid);
            co_await store_->hideTask("codex:" + tid);
            co_return;
        }
    } else {
        tid = n.threadId;
    }
    // A finished turn's text is never needed again, whether or not the thread is followed.
    if (n.value == C::turnCompleted) messageBuffers_.erase(tid);

    if (!threads_.contains(tid)) {
        if (!sharedDesktop_) co_return;
        std::optional<JSONValue> started;
        if (n.value == C::threadStarted) started = n.thread;
        co_await adoptNotifiedThread(tid, std::move(started));
    }

    switch (n.value) {
    case C::turnStarted: {
        std::optional<std::string> turn;
        if (n.turnId && !n.turnId->empty()) turn = n.turnId;
        co_await startTurn(tid, std::move(turn));
        break;
    }
    case C::turnCompleted: {
        const std::string turn = n.turnId.value_or("");
        changeThread(tid, [&](LiveThread& t) {
            if (turn.empty() || t.currentTurnId == turn) t.currentTurnId.reset();
            t.phoneTurn = false;
            t.pendingKey.reset();
            t.pendingRequest.reset();
        });
        break;
    }
    case C::agentMessageDelta: appendAgentMessageDelta(tid, n.itemId, n.delta); break;
    case C::itemStarted:
        if (n.item->type == "agentMessage") {
            if (auto buffers = messageBuffers_.find(tid); buffers != messageBuffers_.end()) {
                buffers->second.erase(n.item->id);
            }
        }
        break;
    case C::itemCompleted: applyItemCompleted(tid, *n.item); break;
    case C::other:
        if (n.method == "serverRequest/resolved") {
            if (auto key = requestKeyOf(n.params["requestId"])) co_await clearPendingRequest(tid, *key);
        }
        break;
    default: break;
    }

    if (auto status = impliedStatus(n)) changeThread(tid, [&](LiveThread& t) { t.status = *status; });
    if (n.value == C::turnCompleted) {
        changeThread(tid, [&](LiveThread& t) { t.applyTurnOutcome(n.turnStatus, n.errorInfo, n.error); });
    }
    co_await publishThread(tid);
    if (n.value == C::turnCompleted) co_await releaseThread(tid, true);
}

asio::awaitable<void> CodexConnector::adoptNotifiedThread(std::string tid, std::optional<JSONValue> started) {
    if (started) {
        const JSONValue* cwd = (*started)["cwd"];
        JSONValue cwdValue = cwd && cwd->stringValue() ? *cwd : JSONValue("");
        JSONValue adopted = JSONValue::object({{"thread", std::move(*started)}, {"cwd", std::move(cwdValue)}});
        co_await adoptThread(tid, std::move(adopted));
        co_return;
    }
    std::optional<JSONValue> read;
    JSONValue params = JSONValue::object({{"threadId", tid}, {"includeTurns", false}});
    std::string method = "thread/read";
    try {
        read = co_await server_->request(std::move(method), std::move(params));
    } catch (...) {
    }
    co_await adoptThread(tid, std::move(read));
}

asio::awaitable<void> CodexConnector::startTurn(std::string tid, std::optional<std::string> turn) {
    auto found = threads_.find(tid);
    if (sharedDesktop_ && found != threads_.end() && found->second.origin == TaskOrigin::desktop) {
        JSONValue params = JSONValue::object({{"threadId", tid}, {"includeTurns", false}});
        std::string method = "thread/read";
        try {
            const JSONValue read = co_await server_->request(std::move(method), std::move(params));
            applyThreadSettings(read, tid);
        } catch (...) {
        }
    }
    changeThread(tid, [&](LiveThread& t) {
        t.currentTurnId = turn;
        t.hasFinalAnswer = false;
        t.diagnosis.reset();
    });
    co_await claimThread(tid);
}

// --- server requests ----------------------------------------------------------------------------

asio::awaitable<void> CodexConnector::handleServerRequest(CodexServerRequest request) {
    using K = CodexServerRequest::Kind::Case;
    if (request.kind.value == K::other) {
        if (!sharedDesktop_) co_await declineServerRequest(std::move(request));
        co_return;
    }
    if (sharedDesktop_ && request.threadId && !threads_.contains(*request.threadId)) {
        co_await adoptThread(*request.threadId, std::nullopt);
    }
    if (!request.threadId || !threads_.contains(*request.threadId)) {
        if (sharedDesktop_) co_return;
        log().error("收到不属于任何实时任务的审批请求 ", logPublic(request.method), "，按拒绝处理");
        co_await declineServerRequest(std::move(request));
        co_return;
    }
    const std::string tid = *request.threadId;
    if (request.kind.value != K::userInput && co_await autoApproveIfAllowed(tid, request)) co_return;

    PendingRequest pending = makePendingRequest(request);
    if (sharedDesktop_) co_await claimThread(tid);
    const std::string key = request.id.key();
    const bool input = request.kind.value == K::userInput;
    changeThread(tid, [&](LiveThread& t) {
        t.pendingKey = key;
        t.pendingRequest = pending;
        t.status = input ? TaskStatus::waitingInput : TaskStatus::waitingApproval;
    });
    log().info("挂起审批 ", logPublic(request.method), " ", logPublic(key), " kind=", logPublic(kindName(pending.kind)));
    co_await publishThread(tid);
}

asio::awaitable<bool> CodexConnector::autoApproveIfAllowed(std::string tid, CodexServerRequest request) {
    auto found = threads_.find(tid);
    if (sharedDesktop_ && (found == threads_.end() || !found->second.phoneTurn)) co_return false;
    std::optional<std::string> project;
    if (found != threads_.end()) project = found->second.projectPath;
    if (!co_await store_->autoApproves("codex:" + tid, project)) co_return false;
    auto reply = replyPayload(request, CodexApprovalDecision::accept);
    if (!reply) co_return false;
    const std::string key = request.id.key();
    try {
        co_await server_->respond(key, std::move(*reply));
        log().info("项目已开自动批准，放行 ", logPublic(request.method), " ", logPublic(key));
    } catch (...) {
        log().error("自动批准 ", logPublic(key), " 失败：", logPublic(describeException(std::current_exception())));
    }
    co_return true;
}

PendingRequest CodexConnector::makePendingRequest(const CodexServerRequest& request) {
    using K = CodexServerRequest::Kind::Case;
    const JSONValue& params = request.params;
    const std::optional<std::string> reason = nonBlank(&params, "reason");
    PendingRequest pending;
    pending.id = request.id.key();
    switch (request.kind.value) {
    case K::commandExecution:
    case K::other: describeCommand(pending, params, reason); break;
    case K::fileChange: describeFileChange(pending, request.fileChanges, reason); break;
    case K::permissions:
        pending.kind = PendingRequest::Kind::permission;
        pending.summary = summaryLine(reason.value_or("请求额外权限"));
        pending.detail = detailText(permissionSummary(params["permissions"]));
        break;
    case K::userInput: {
        pending.kind = PendingRequest::Kind::input;
        const JSONValue* questions = params["questions"];
        const JSONValue* first = questions ? questions->at(0) : nullptr;
        if (auto header = nonBlank(first, "header")) {
            pending.summary = summaryLine(*header);
        } else if (auto question = nonBlank(first, "question")) {
            pending.summary = summaryLine(*question);
        } else {
            pending.summary = "Codex 在等你回答";
        }
        std::vector<std::string> lines;
        if (const JSONValue* options = first ? (*first)["options"] : nullptr; options && options->arrayValue()) {
            std::vector<std::string> labels;
            for (const JSONValue& option : *options->arrayValue()) {
                if (auto label = nonBlank(&option, "label")) labels.push_back(*label);
            }
            if (!labels.empty()) lines.push_back("可选项：" + join(labels, "、"));
        }
        if (questions && questions->arrayValue() && questions->arrayValue()->size() > 1) {
            lines.push_back("还有 " + std::to_string(questions->arrayValue()->size() - 1) + " 个问题");
        }
        pending.detail = detailText(join(lines, "\n"));
        if (first) {
            if (const JSONValue* text = (*first)["question"]; text && text->stringValue()) {
                pending.question = cut(*text->stringValue(), detailLimit);
            }
        }
        if (questions) pending.questions = pendingQuestions(*questions);
        break;
    }
    }
    return pending;
}

std::optional<std::vector<PendingQuestion>> CodexConnector::pendingQuestions(const JSONValue& questions) {
    std::vector<PendingQuestion> list;
    const auto* array = questions.arrayValue();
    if (!array) return std::nullopt;
    for (std::size_t i = 0; i < array->size() && i < PendingRequest::maxQuestions; ++i) {
        const JSONValue& element = (*array)[i];
        auto id = nonBlank(&element, "id");
        if (!id) continue;
        auto text = nonBlank(&element, "question");
        if (!text) text = nonBlank(&element, "header");
        if (!text) continue;
        PendingQuestion question;
        question.id = *id;
        question.question = cut(*text, detailLimit);
        question.header = nonBlank(&element, "header");
        if (const JSONValue* options = element["options"]; options && options->arrayValue()) {
            const auto& all = *options->arrayValue();
            for (std::size_t j = 0; j < all.size() && j < PendingQuestion::maxOptions; ++j) {
                auto label = nonBlank(&all[j], "label");
                if (!label) continue;
                question.options.push_back(PendingOption{*label, nonBlank(&all[j], "description")});
            }
        }
        list.push_back(std::move(question));
    }
    if (list.empty()) return std::nullopt;
    return list;
}

// --- the connector's own answers ---------------------------------------------------------------

asio::awaitable<void> CodexConnector::declineServerRequest(CodexServerRequest request) {
    const std::string key = request.id.key();
    try {
        if (auto reply = declinePayload(request)) {
            co_await server_->respond(key, std::move(*reply));
        } else {
            std::string message = "Wendro 不实现 " + request.method;
            co_await server_->respondWithError(key, methodNotImplemented, std::move(message));
        }
        log().info("拒绝服务端请求 ", logPublic(request.method), " ", logPublic(key));
    } catch (...) {
        log().error("回复服务端请求 ", logPublic(key), " 失败：", logPublic(describeException(std::current_exception())));
    }
}

asio::awaitable<std::optional<CodexServerRequest>> CodexConnector::pendingUserInputRequest(std::string tid) {
    auto found = threads_.find(tid);
    if (found == threads_.end() || !found->second.pendingKey) co_return std::nullopt;
    auto request = co_await server_->serverRequest(*found->second.pendingKey);
    if (!request || request->kind.value != CodexServerRequest::Kind::Case::userInput) co_return std::nullopt;
    co_return request;
}

asio::awaitable<bool> CodexConnector::answerUserInput(CodexServerRequest request, std::string answer) {
    std::vector<std::string> ids;
    if (const JSONValue* questions = request.params["questions"]; questions && questions->arrayValue()) {
        for (const JSONValue& question : *questions->arrayValue()) {
            if (const JSONValue* id = question["id"]; id && id->stringValue()) ids.push_back(*id->stringValue());
        }
    }
    const std::string key = request.id.key();
    JSONValue::Object answers;
    for (const auto& id : ids) {
        answers.insert_or_assign(id, JSONValue::object({{"answers", JSONValue::array({JSONValue(answer)})}}));
    }
    JSONValue reply = JSONValue::object({{"answers", JSONValue(std::move(answers))}});
    co_await server_->respond(key, std::move(reply));
    if (ids.empty()) co_return false;
    log().info("用 followUp 回答了 ", logPublic(ids.size()), " 个问题 ", logPublic(key));
    co_return true;
}

asio::awaitable<void> CodexConnector::refreshModels() {
    JSONValue result;
    JSONValue params = JSONValue::object({{"limit", 50}});
    std::string method = "model/list";
    try {
        result = co_await server_->request(std::move(method), std::move(params));
    } catch (...) {
        log().error("model/list 失败：", logPublic(describeException(std::current_exception())));
        co_return;
    }
    auto options = modelOptions(result);
    co_await store_->setModels(std::move(options), ConnectorKind::codex);
}

}  // namespace wendro
