#include "WendroConnectors/Codex/CodexConnector.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorStore.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectors/Codex/CodexApproval.hpp"
#include "WendroConnectors/Codex/CodexToolsInjection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger("codexconnector"); }

std::string cut(std::string_view text, std::size_t limit) { return std::string(UnicodeText::characterPrefix(text, limit)); }

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
    return std::string(path.substr(slash + 1));
}

bool isBlank(std::string_view text) { return UnicodeText::trimmed(text).empty(); }

const std::string* stringAt(const JSONValue& value, std::initializer_list<std::string_view> path) {
    const JSONValue* found = value.valueAtPath(path);
    return found ? found->stringValue() : nullptr;
}

// Counts a phone command for the desktop hand-off while it runs.
class CommandCount {
public:
    explicit CommandCount(std::int64_t& count) : count_(count) { ++count_; }
    ~CommandCount() { --count_; }
    CommandCount(const CommandCount&) = delete;
    CommandCount& operator=(const CommandCount&) = delete;

private:
    std::int64_t& count_;
};

}  // namespace

// --- LiveThread ------------------------------------------------------------------------------

TaskRecord LiveThread::taskRecord(const std::string& agentId) const {
    TaskRecord record;
    record.id = "codex:" + threadId;
    record.agentId = agentId;
    record.source = TaskSource::codex;
    record.title = title;
    record.projectPath = projectPath;
    record.projectName = projectName;
    record.status = status;
    record.lastMessage = lastMessage;
    record.pendingRequest = pendingRequest;
    record.origin = origin;
    record.controllable = true;
    record.startedAt = ProtocolJSON::timestamp(startedAt);
    record.updatedAt = ProtocolJSON::timestamp(updatedAt);
    record.model = model;
    record.effort = effort;
    if (status == TaskStatus::failed) record.diagnosis = diagnosis;
    return record;
}

LiveThread::Shown LiveThread::shown() const {
    using std::chrono::floor, std::chrono::seconds;
    return Shown{threadId,
                 title,
                 projectPath,
                 projectName,
                 status,
                 lastMessage,
                 pendingRequest,
                 origin,
                 floor<seconds>(startedAt),
                 floor<seconds>(updatedAt),
                 model,
                 effort,
                 status == TaskStatus::failed ? diagnosis : std::nullopt};
}

void LiveThread::applyTurnOutcome(const CodexTurnStatus& turnStatus, const std::optional<std::string>& errorCode,
                                  const std::optional<std::string>& errorMessage) {
    const bool failed = turnStatus.value == CodexTurnStatus::Case::failed;
    diagnosis = failed ? CodexConnector::failureDiagnosis(errorCode) : std::nullopt;
    if (failed && errorMessage && !errorMessage->empty()) {
        lastMessage = cut(*errorMessage, CodexConnector::messageLimit);
    }
}

// --- construction and status -------------------------------------------------------------------

std::shared_ptr<CodexConnector> CodexConnector::create(const asio::any_io_executor& executor,
                                                       std::shared_ptr<CodexAppServer> server,
                                                       std::shared_ptr<ConnectorStore> store, Clock& clock,
                                                       StatusObserver statusObserver, ToolsProvider tools,
                                                       std::shared_ptr<TaskContextRegistry> registry, bool sharedDesktop) {
    return std::make_shared<CodexConnector>(executor, std::move(server), std::move(store), clock, std::move(statusObserver),
                                            std::move(tools), std::move(registry), sharedDesktop);
}

CodexConnector::CodexConnector(const asio::any_io_executor& executor, std::shared_ptr<CodexAppServer> server,
                               std::shared_ptr<ConnectorStore> store, Clock& clock, StatusObserver statusObserver,
                               ToolsProvider tools, std::shared_ptr<TaskContextRegistry> registry, bool sharedDesktop)
    : Actor(executor), server_(std::move(server)), store_(std::move(store)), clock_(&clock),
      statusObserver_(std::move(statusObserver)), tools_(std::move(tools)), registry_(std::move(registry)),
      sharedDesktop_(sharedDesktop) {}

CodexConnector::~CodexConnector() {
    if (eventLoop_) eventLoop_->stream->close();
}

CodexConnector::Status CodexConnector::status() const {
    std::lock_guard lock(statusMutex_);
    return publishedStatus_;
}

std::int64_t CodexConnector::liveCount() const {
    std::int64_t count = 0;
    for (const auto& id : order_) {
        if (auto found = threads_.find(id); found != threads_.end() && found->second.owned) ++count;
    }
    return count;
}

void CodexConnector::reportStatus(Status next) {
    next.liveTaskCount = liveCount();
    if (next == status_) return;
    status_ = next;
    {
        std::lock_guard lock(statusMutex_);
        publishedStatus_ = next;
    }
    if (statusObserver_) statusObserver_(next);
}

std::string CodexConnector::statusText(const Status& status) {
    switch (status.phase) {
    case Status::Phase::stopped: return "app-server：未运行";
    case Status::Phase::starting: return "app-server：正在启动…";
    case Status::Phase::ready:
        if (status.liveTaskCount >= 1) {
            return "app-server：运行中 · 正在驱动 " + std::to_string(status.liveTaskCount) + " 个任务";
        }
        return "app-server：运行中";
    case Status::Phase::restarting: {
        std::string seconds;
        if (status.restartAfter < 1) {
            std::string text(32, '\0');
            auto written = std::snprintf(text.data(), text.size(), "%.15g", status.restartAfter);
            text.resize(static_cast<std::size_t>(std::max(0, written)));
            seconds = text;
        } else {
            seconds = std::to_string(static_cast<std::int64_t>(std::round(status.restartAfter)));
        }
        std::string text = "app-server：已退出，" + seconds + " 秒后重启";
        if (status.detail && !status.detail->empty()) text += "（" + *status.detail + "）";
        return text;
    }
    }
    return "app-server：未运行";
}

std::optional<std::string> CodexConnector::exitDetail(std::int32_t status, const std::optional<std::string>& reason) {
    if (reason && !isBlank(*reason)) return cut(UnicodeText::collapsedWhiteSpace(*reason), statusDetailLimit);
    if (status != 0) return "退出码 " + std::to_string(status);
    return std::nullopt;
}

std::optional<FailureDiagnosis> CodexConnector::failureDiagnosis(const std::optional<std::string>& errorCode) {
    if (!errorCode) return std::nullopt;
    if (*errorCode == "unauthorized") return FailureDiagnosis::signInExpired();
    if (*errorCode == "usageLimitExceeded" || *errorCode == "rateLimitExceeded") {
        return FailureDiagnosis::usageLimit(std::nullopt);
    }
    return std::nullopt;
}

// --- lifecycle and the event loop --------------------------------------------------------------

asio::awaitable<void> CodexConnector::start() { return onActor(startHere()); }

asio::awaitable<void> CodexConnector::stop() { return onActor(stopHere()); }

asio::awaitable<void> CodexConnector::startHere() {
    if (eventLoop_) co_return;
    // Subscribed before the client starts, so the loop sees the first process's events.
    std::shared_ptr<CodexEventStream> stream = co_await server_->events();
    if (eventLoop_) co_return;
    eventLoop_ = std::make_shared<EventLoop>(EventLoop{std::move(stream)});
    // Not awaited: stop() closes its stream, which ends it, and it holds the connector weakly.
    asio::co_spawn(strand(), runEventLoop(weak_from_this(), eventLoop_), asio::detached);
    Status next = status_;
    next.phase = Status::Phase::starting;
    reportStatus(next);
    co_await server_->start();
}

asio::awaitable<void> CodexConnector::runEventLoop(std::weak_ptr<CodexConnector> weak, std::shared_ptr<EventLoop> loop) {
    for (;;) {
        auto stream = loop->stream;
        for (;;) {
            std::optional<CodexAppServerEvent> event;
            try {
                event = co_await stream->next();
            } catch (...) {
                co_return;
            }
            if (!event) break;
            auto self = weak.lock();
            if (!self) continue;
            if (self->eventLoop_ != loop) co_return;
            try {
                co_await self->handleEvent(std::move(*event));
            } catch (...) {
                log().error("处理 app-server 事件失败：", logPublic(describeException(std::current_exception())));
            }
        }
        // The stream ends when the connector stops, or when the client is replaced or gone; a
        // running connector must not go deaf, so it subscribes again.
        auto self = weak.lock();
        if (!self || self->eventLoop_ != loop) co_return;
        log().notice("app-server 事件流结束，重新订阅");
        std::shared_ptr<CodexEventStream> renewed;
        try {
            renewed = co_await self->server_->events();
        } catch (...) {
            co_return;
        }
        if (self->eventLoop_ != loop) co_return;
        loop->stream = std::move(renewed);
    }
}

asio::awaitable<void> CodexConnector::handleEvent(CodexAppServerEvent event) {
    using C = CodexAppServerEvent::Case;
    switch (event.value) {
    case C::started: {
        log().info("app-server 第 ", logPublic(event.generation), " 代起来了");
        reportStatus(Status{.phase = Status::Phase::starting, .generation = event.generation});
        break;
    }
    case C::ready: {
        reportStatus(Status{.phase = Status::Phase::ready, .generation = event.generation});
        // The desktop bridge refuses model/list: on the shared app-server the phone keeps the
        // list the host's own app-server gave for the same Codex home.
        // Not awaited: one request, which the app-server's stop fails; it holds the connector weakly.
        if (!sharedDesktop_) asio::co_spawn(strand(), runModelRefresh(weak_from_this()), asio::detached);
        break;
    }
    case C::notification: co_await handleNotification(std::move(*event.notification)); break;
    case C::serverRequest: co_await handleServerRequest(std::move(*event.request)); break;
    case C::exited:
        co_await resetLiveThreads();
        noteServerExited(event.exit, event.restartingIn);
        break;
    case C::resumingAfterRestart:
        log().info("app-server 重启后正在 resume ", logPublic(event.threadIds.size()), " 个线程");
        break;
    }
}

asio::awaitable<void> CodexConnector::runModelRefresh(std::weak_ptr<CodexConnector> weak) {
    if (auto self = weak.lock()) co_await self->refreshModels();
}

void CodexConnector::noteServerExited(const CodexProcessExit& exit, std::optional<double> restartingIn) {
    Status next = status_;
    next.phase = restartingIn ? Status::Phase::restarting : Status::Phase::stopped;
    next.restartAfter = restartingIn.value_or(0);
    next.detail = exitDetail(exit.status, exit.reason);
    reportStatus(next);
}

asio::awaitable<void> CodexConnector::stopHere() {
    if (auto loop = std::exchange(eventLoop_, nullptr)) loop->stream->close();
    co_await server_->stop();
    const auto ids = order_;
    for (const auto& id : ids) co_await releaseThread(id, false);
    threads_.clear();
    order_.clear();
    messageBuffers_.clear();
    Status next = status_;
    next.phase = Status::Phase::stopped;
    next.restartAfter = 0;
    next.detail.reset();
    reportStatus(next);
}

asio::awaitable<void> CodexConnector::resetLiveThreads() {
    messageBuffers_.clear();
    const auto ids = order_;
    for (const auto& id : ids) {
        changeThread(id, [](LiveThread& t) {
            t.pendingKey.reset();
            t.pendingRequest.reset();
            t.currentTurnId.reset();
            t.loadedGeneration.reset();
            t.phoneTurn = false;
        });
        co_await releaseThread(id, false);
    }
}

asio::awaitable<bool> CodexConnector::requestDesktopHandoff() {
    auto body = [](std::shared_ptr<CodexConnector> self) -> asio::awaitable<bool> {
        if (self->activeCommands_ != 0 || self->status_.liveTaskCount != 0) co_return false;
        self->handoffRequested_ = true;
        co_return true;
    };
    return onActor(body(shared_from_this()));
}

asio::awaitable<void> CodexConnector::cancelDesktopHandoff() {
    auto body = [](std::shared_ptr<CodexConnector> self) -> asio::awaitable<void> {
        self->handoffRequested_ = false;
        co_return;
    };
    return onActor(body(shared_from_this()));
}

asio::awaitable<std::vector<std::string>> CodexConnector::orderedThreadIDs() {
    auto body = [](std::shared_ptr<CodexConnector> self) -> asio::awaitable<std::vector<std::string>> {
        co_return self->order_;
    };
    return onActor(body(shared_from_this()));
}

asio::awaitable<std::optional<std::string>> CodexConnector::currentTurnId(std::string threadId) {
    auto body = [](std::shared_ptr<CodexConnector> self, std::string thread) -> asio::awaitable<std::optional<std::string>> {
        auto found = self->threads_.find(thread);
        if (found == self->threads_.end()) co_return std::nullopt;
        co_return found->second.currentTurnId;
    };
    return onActor(body(shared_from_this(), std::move(threadId)));
}

asio::awaitable<std::optional<LiveThread>> CodexConnector::thread(std::string threadId) {
    auto body = [](std::shared_ptr<CodexConnector> self, std::string thread) -> asio::awaitable<std::optional<LiveThread>> {
        auto found = self->threads_.find(thread);
        if (found == self->threads_.end()) co_return std::nullopt;
        co_return found->second;
    };
    return onActor(body(shared_from_this(), std::move(threadId)));
}

// --- live threads ------------------------------------------------------------------------------

bool CodexConnector::changeThread(const std::string& threadId, const std::function<void(LiveThread&)>& change) {
    auto found = threads_.find(threadId);
    if (found == threads_.end()) return false;
    LiveThread& thread = found->second;
    const LiveThread::Shown before = thread.shown();
    change(thread);
    if (thread.shown() != before) thread.updatedAt = clock_->now();
    return true;
}

void CodexConnector::appendAgentMessageDelta(const std::string& threadId, const std::string& itemId, const std::string& delta) {
    auto found = threads_.find(threadId);
    if (found != threads_.end() && found->second.hasFinalAnswer) return;
    std::string& buffer = messageBuffers_[threadId][itemId];
    if (UnicodeText::characterCount(buffer) >= messageLimit) return;
    buffer += delta;
    const std::string text = cut(buffer, messageLimit);
    changeThread(threadId, [&](LiveThread& t) { t.lastMessage = text; });
}

void CodexConnector::applyItemCompleted(const std::string& threadId, const CodexItem& item) {
    if (item.type != "agentMessage") return;
    if (auto buffers = messageBuffers_.find(threadId); buffers != messageBuffers_.end()) buffers->second.erase(item.id);
    if (!item.text || isBlank(*item.text)) return;
    const JSONValue* phase = item.raw["phase"];
    const bool final = phase && phase->stringValue() && *phase->stringValue() == "final_answer";
    auto found = threads_.find(threadId);
    if (found == threads_.end()) return;
    if (!final && found->second.hasFinalAnswer) return;
    const std::string text = cut(*item.text, messageLimit);
    changeThread(threadId, [&](LiveThread& t) {
        t.lastMessage = text;
        if (final) t.hasFinalAnswer = true;
    });
}

void CodexConnector::upsertThread(const std::string& threadId, const std::string& projectPath, const std::string& title,
                                  TaskOrigin origin) {
    const auto now = clock_->now();
    auto found = threads_.find(threadId);
    LiveThread thread;
    if (found != threads_.end()) {
        thread = found->second;
    } else {
        order_.push_back(threadId);
        thread.status = TaskStatus::running;
        thread.origin = origin;
        thread.startedAt = now;
    }
    thread.threadId = threadId;
    thread.projectPath = projectPath;
    thread.projectName = lastPathComponent(projectPath);
    thread.title = title;
    thread.updatedAt = now;
    thread.diagnosis.reset();
    threads_[threadId] = std::move(thread);
    trimThreads(threadId);
}

void CodexConnector::trimThreads(const std::string& keep) {
    while (order_.size() > maxThreads) {
        auto victim = std::find_if(order_.begin(), order_.end(), [&](const std::string& id) {
            if (id == keep) return false;
            auto found = threads_.find(id);
            return found == threads_.end() || !found->second.owned;
        });
        if (victim == order_.end()) return;
        forgetThread(std::string(*victim));
    }
}

void CodexConnector::forgetThread(const std::string& threadId) {
    threads_.erase(threadId);
    messageBuffers_.erase(threadId);
    order_.erase(std::remove(order_.begin(), order_.end(), threadId), order_.end());
}

asio::awaitable<void> CodexConnector::adoptThread(std::string threadId, std::optional<JSONValue> json) {
    if (threads_.contains(threadId)) {
        if (json) {
            if (const std::string* cwd = stringAt(*json, {"cwd"}); cwd && !cwd->empty()) {
                const std::string path = *cwd;
                changeThread(threadId, [&](LiveThread& t) {
                    t.projectPath = path;
                    t.projectName = lastPathComponent(path);
                });
            }
            applyThreadSettings(*json, threadId);
        }
        co_return;
    }
    const std::optional<TaskRecord> record = co_await store_->task("codex:" + threadId);
    if (threads_.contains(threadId)) {
        // Adopted meanwhile by another step; only refresh it.
        co_await adoptThread(std::move(threadId), std::move(json));
        co_return;
    }
    std::string path;
    const std::string* cwd = json ? stringAt(*json, {"cwd"}) : nullptr;
    const std::string* threadCwd = json ? stringAt(*json, {"thread", "cwd"}) : nullptr;
    if (cwd && !isBlank(*cwd)) {
        path = *cwd;
    } else if (threadCwd && !isBlank(*threadCwd)) {
        path = *threadCwd;
    } else if (record) {
        path = record->worktreePath.value_or(record->projectPath);
    }
    std::optional<std::string> preview;
    if (const std::string* text = json ? stringAt(*json, {"thread", "preview"}) : nullptr; text && !isBlank(*text)) {
        preview = *text;
    }
    std::string title;
    TaskOrigin origin = TaskOrigin::desktop;
    if (record) {
        title = record->title;
        origin = record->origin;
    } else if (preview) {
        title = cut(UnicodeText::collapsedWhiteSpace(*preview), titleLimit);
    } else {
        title = lastPathComponent(path);
    }
    upsertThread(threadId, path, title, origin);
    changeThread(threadId, [&](LiveThread& t) {
        if (record) {
            t.lastMessage = record->lastMessage;
            t.model = record->model;
            t.effort = record->effort;
            if (auto started = parseInternetDateTime(record->startedAt)) t.startedAt = *started;
        } else {
            t.lastMessage.reset();
            t.model.reset();
            t.effort.reset();
        }
    });
    if (json) applyThreadSettings(*json, threadId);
}

void CodexConnector::applyThreadSettings(const JSONValue& json, const std::string& threadId) {
    const JSONValue* modelValue = json["model"] ? json["model"] : json.valueAtPath({"thread", "model"});
    std::optional<std::string> model;
    if (modelValue && modelValue->stringValue() && isValidModelID(*modelValue->stringValue())) {
        model = *modelValue->stringValue();
    }
    const JSONValue* effortValue = json["reasoningEffort"] ? json["reasoningEffort"]
                                                           : json.valueAtPath({"thread", "reasoningEffort"});
    std::optional<std::optional<std::string>> effort;
    if (effortValue) {
        if (effortValue->stringValue() && isValidEffort(*effortValue->stringValue())) {
            effort = std::optional<std::string>(*effortValue->stringValue());
        } else {
            effort = std::optional<std::string>();
        }
    }
    changeThread(threadId, [&](LiveThread& t) {
        if (model) t.model = model;
        if (effort) t.effort = *effort;
    });
}

// --- publishing and ownership ------------------------------------------------------------------

asio::awaitable<void> CodexConnector::publishThread(std::string threadId) {
    auto found = threads_.find(threadId);
    if (found == threads_.end()) co_return;
    if (found->second.owned) co_await store_->takeLiveOwnership("codex:" + threadId, std::nullopt);
    found = threads_.find(threadId);
    if (found == threads_.end()) co_return;
    co_await store_->upsert(found->second.taskRecord());
}

asio::awaitable<void> CodexConnector::claimThread(std::string threadId) {
    auto found = threads_.find(threadId);
    if (found == threads_.end()) co_return;
    found->second.owned = true;
    reportStatus(status_);
    co_await store_->takeLiveOwnership("codex:" + threadId, std::nullopt);
}

asio::awaitable<void> CodexConnector::releaseThread(std::string threadId, bool releaseServer) {
    auto found = threads_.find(threadId);
    if (found == threads_.end() || !found->second.owned) co_return;
    found->second.owned = false;
    reportStatus(status_);
    co_await publishThread(threadId);
    co_await store_->releaseLiveOwnership("codex:" + threadId, std::nullopt);
    if (releaseServer) co_await server_->releaseThread(threadId);
}

asio::awaitable<void> CodexConnector::clearPendingRequest(std::string threadId, std::string key) {
    auto found = threads_.find(threadId);
    if (found == threads_.end() || found->second.pendingKey != key) co_return;
    changeThread(threadId, [](LiveThread& t) {
        t.pendingRequest.reset();
        t.pendingKey.reset();
        if (t.status == TaskStatus::waitingApproval || t.status == TaskStatus::waitingInput) {
            t.status = TaskStatus::running;
        }
    });
    co_await publishThread(std::move(threadId));
}

// --- building blocks ---------------------------------------------------------------------------

std::string CodexConnector::threadId(std::string_view taskId) {
    std::string_view id = taskId;
    if (id.starts_with("codex:")) id.remove_prefix(6);
    if (id.empty() || id.find(':') != std::string_view::npos) {
        throw ConnectorError("不是 Codex 的任务 id：" + std::string(taskId));
    }
    return std::string(id);
}

std::string CodexConnector::titleOfPrompt(std::string_view prompt) {
    const std::string words = UnicodeText::collapsedWhiteSpace(prompt);
    if (words.empty()) return "图片";
    return cut(words, titleLimit);
}

JSONValue CodexConnector::turnStartParams(const std::string& threadId, const std::string& prompt, const ImageFiles& images,
                                          const std::optional<std::string>& model, const std::optional<std::string>& effort) {
    JSONValue::Array input;
    if (!prompt.empty()) {
        input.push_back(JSONValue::object({{"type", "text"}, {"text", prompt}, {"text_elements", JSONValue::Array{}}}));
    }
    for (const auto& image : images) input.push_back(JSONValue::object({{"type", "localImage"}, {"path", image}}));
    JSONValue::Object params{{"threadId", JSONValue(threadId)}, {"input", JSONValue(std::move(input))}};
    if (model) params.emplace("model", *model);
    if (effort) params.emplace("effort", *effort);
    return JSONValue(std::move(params));
}

JSONValue CodexConnector::addToolInjection(JSONValue params, const std::optional<AgentToolsInjection>& injection) {
    if (!injection) return params;
    JSONValue::Object object = params.objectValue() ? *params.objectValue() : JSONValue::Object{};
    object.insert_or_assign("developerInstructions", JSONValue(injection->instructions()));
    object.insert_or_assign("config", codexConfigOverrides(*injection));
    return JSONValue(std::move(object));
}

std::optional<ModelOption> CodexConnector::modelOption(const JSONValue& entry) {
    if (const JSONValue* hidden = entry["hidden"]; hidden && hidden->boolValue() == true) return std::nullopt;
    const std::string* id = stringAt(entry, {"id"});
    if (!id) return std::nullopt;
    ModelOption option;
    option.id = *id;
    if (const JSONValue* efforts = entry["supportedReasoningEfforts"]; efforts && efforts->arrayValue()) {
        std::vector<std::string> list;
        for (const JSONValue& element : *efforts->arrayValue()) {
            if (const std::string* effort = stringAt(element, {"reasoningEffort"})) list.push_back(*effort);
        }
        if (!list.empty()) option.efforts = std::move(list);
    }
    const std::string* displayName = stringAt(entry, {"displayName"});
    option.displayName = displayName ? *displayName : *id;
    if (const std::string* defaultEffort = stringAt(entry, {"defaultReasoningEffort"})) {
        option.defaultEffort = *defaultEffort;
    }
    return option;
}

std::vector<ModelOption> CodexConnector::modelOptions(const JSONValue& modelList) {
    std::vector<ModelOption> options;
    const JSONValue* data = modelList["data"];
    if (!data || !data->arrayValue()) return options;
    for (const JSONValue& entry : *data->arrayValue()) {
        if (auto option = modelOption(entry)) options.push_back(std::move(*option));
    }
    return options;
}

void CodexConnector::validateModelSelection(const std::optional<std::string>& model, const std::optional<std::string>& effort,
                                            const std::optional<std::string>& threadId) const {
    const auto list = store_->connectors().models(ConnectorKind::codex);
    if (!list) return;
    std::optional<std::string> effective;
    if (model) {
        auto entry = std::find_if(list->begin(), list->end(), [&](const ModelOption& o) { return o.id == *model; });
        if (entry == list->end()) throw ConnectorError("Codex 没有「" + *model + "」这个模型");
        effective = model;
    } else if (threadId) {
        if (auto found = threads_.find(*threadId); found != threads_.end()) effective = found->second.model;
    } else if (!list->empty()) {
        effective = list->front().id;
    }
    if (!effort || !effective) return;
    auto entry = std::find_if(list->begin(), list->end(), [&](const ModelOption& o) { return o.id == *effective; });
    if (entry == list->end()) return;
    if (entry->efforts && std::find(entry->efforts->begin(), entry->efforts->end(), *effort) != entry->efforts->end()) {
        return;
    }
    throw ConnectorError(entry->displayName + " 不支持「" + *effort + "」这档思考强度");
}

ConnectorOutcome CodexConnector::outcome(const std::string& threadId) const {
    // A turn can end before the command that started it returns; the host then keeps no
    // ownership of a task nobody drives any more.
    auto found = threads_.find(threadId);
    const bool driving = found != threads_.end() && found->second.owned;
    return ConnectorOutcome{.taskId = "codex:" + threadId, .retainsLiveOwnership = driving, .runsUnderWendro = true};
}

void CodexConnector::refuseDuringHandoff() const {
    if (handoffRequested_) throw ConnectorError("Codex 桌面正在连接，请稍后重试");
}

// --- phone commands ------------------------------------------------------------------------------

asio::awaitable<ConnectorOutcome> CodexConnector::startTask(std::string projectPath, std::string prompt, ImageFiles images) {
    return startTaskWithModel(std::move(projectPath), std::move(prompt), std::move(images), {});
}

asio::awaitable<ConnectorOutcome> CodexConnector::startTaskWithModel(std::string projectPath, std::string prompt,
                                                                     ImageFiles images, ModelSelection model) {
    return onActor(startHere(std::move(projectPath), std::move(prompt), std::move(images), std::move(model)));
}

asio::awaitable<ConnectorOutcome> CodexConnector::followUp(std::string taskId, std::string prompt, ImageFiles images) {
    return followUpWithModel(std::move(taskId), std::move(prompt), std::move(images), {});
}

asio::awaitable<ConnectorOutcome> CodexConnector::followUpWithModel(std::string taskId, std::string prompt, ImageFiles images,
                                                                    ModelSelection model) {
    return onActor(followUpHere(std::move(taskId), std::move(prompt), std::move(images), std::move(model)));
}

asio::awaitable<ConnectorOutcome> CodexConnector::answerApprovalWithAnswers(std::string taskId, std::string requestId,
                                                                            ApprovalDecision decision,
                                                                            std::optional<ApprovalAnswers> answers) {
    return onActor(resolveHere(std::move(taskId), std::move(requestId), decision, std::move(answers)));
}

asio::awaitable<ConnectorOutcome> CodexConnector::interrupt(std::string taskId) {
    return onActor(interruptHere(std::move(taskId)));
}

asio::awaitable<void> CodexConnector::deleteDesktopSession(std::string taskId) {
    return onActor(deleteThreadHere(std::move(taskId)));
}

asio::awaitable<void> CodexConnector::archiveOnProjectRemoval(std::string taskId) {
    return onActor(archiveThreadHere(std::move(taskId)));
}

asio::awaitable<ConnectorOutcome> CodexConnector::startHere(std::string projectPath, std::string prompt, ImageFiles images,
                                                            ModelSelection model) {
    refuseDuringHandoff();
    CommandCount count(activeCommands_);
    const std::string folder(UnicodeText::trimmed(projectPath));
    if (folder.empty()) throw ConnectorError("startTask 没有给项目目录");
    const std::string text(UnicodeText::trimmed(prompt));
    if (text.empty() && images.empty()) throw ConnectorError("startTask 的 prompt 是空的");
    validateModelSelection(model.model, model.effort, std::nullopt);

    const auto injection = AgentToolsInjection::prepare(tools_ ? tools_() : std::nullopt, *registry_, std::nullopt);
    JSONValue params = addToolInjection(JSONValue::object({{"cwd", folder}}), injection);
    std::string method = "thread/start";
    const JSONValue result = co_await server_->request(std::move(method), std::move(params));
    const std::string* idText = stringAt(result, {"thread", "id"});
    if (!idText || idText->empty()) throw ConnectorError("Codex 没有返回线程 id");
    const std::string tid = *idText;
    if (injection) registry_->bind(injection->token, "codex:" + tid);

    std::string threadFolder = folder;
    if (const std::string* cwd = stringAt(result, {"cwd"})) {
        threadFolder = *cwd;
    } else if (const std::string* threadCwd = stringAt(result, {"thread", "cwd"})) {
        threadFolder = *threadCwd;
    }
    upsertThread(tid, threadFolder, titleOfPrompt(text), TaskOrigin::watch);
    applyThreadSettings(result, tid);
    const std::int64_t generation = co_await server_->currentGeneration();
    changeThread(tid, [&](LiveThread& t) {
        t.loadedGeneration = generation;
        t.status = TaskStatus::running;
    });
    co_await claimThread(tid);
    co_await publishThread(tid);
    changeThread(tid, [](LiveThread& t) { t.phoneTurn = true; });

    std::exception_ptr failure;
    try {
        JSONValue turn = turnStartParams(tid, text, images, model.model, model.effort);
        std::string turnMethod = "turn/start";
        co_await server_->request(std::move(turnMethod), std::move(turn));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        changeThread(tid, [](LiveThread& t) { t.phoneTurn = false; });
        co_await releaseThread(tid, true);
        std::rethrow_exception(failure);
    }
    changeThread(tid, [&](LiveThread& t) {
        if (model.model) t.model = model.model;
        if (model.effort) t.effort = model.effort;
    });
    co_await publishThread(tid);
    co_return outcome(tid);
}

asio::awaitable<ConnectorOutcome> CodexConnector::followUpHere(std::string taskId, std::string prompt, ImageFiles images,
                                                               ModelSelection model) {
    refuseDuringHandoff();
    CommandCount count(activeCommands_);
    const std::string tid = threadId(taskId);
    const std::string text(UnicodeText::trimmed(prompt));
    if (text.empty() && images.empty()) throw ConnectorError("followUp 的 prompt 是空的");
    validateModelSelection(model.model, model.effort, tid);

    if (auto question = co_await pendingUserInputRequest(tid)) {
        if (!images.empty()) throw ConnectorError("Agent 正在等你回答问题，先回答再发图");
        if (co_await answerUserInput(std::move(*question), text)) {
            changeThread(tid, [](LiveThread& t) {
                t.pendingRequest.reset();
                t.pendingKey.reset();
                if (t.status == TaskStatus::waitingInput) t.status = TaskStatus::running;
            });
            co_await publishThread(tid);
            co_return outcome(tid);
        }
    }

    co_await ensureThreadLoaded(tid);
    co_await claimThread(tid);
    JSONValue params = turnStartParams(tid, text, images, model.model, model.effort);
    bool previousPhoneTurn = false;
    std::optional<std::string> runningTurn;
    if (auto found = threads_.find(tid); found != threads_.end()) {
        previousPhoneTurn = found->second.phoneTurn;
        runningTurn = found->second.currentTurnId;
    }
    changeThread(tid, [](LiveThread& t) { t.phoneTurn = true; });

    std::exception_ptr failure;
    try {
        if (sharedDesktop_ && runningTurn) {
            const JSONValue* input = params["input"];
            JSONValue steer = JSONValue::object({{"threadId", tid},
                                                 {"expectedTurnId", *runningTurn},
                                                 {"input", input ? *input : JSONValue(JSONValue::Array{})}});
            std::string method = "turn/steer";
            co_await server_->request(std::move(method), std::move(steer));
        } else {
            std::string method = "turn/start";
            co_await server_->request(std::move(method), std::move(params));
            changeThread(tid, [&](LiveThread& t) {
                if (model.model) t.model = model.model;
                if (model.effort) t.effort = model.effort;
            });
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        changeThread(tid, [&](LiveThread& t) { t.phoneTurn = previousPhoneTurn; });
        std::rethrow_exception(failure);
    }
    changeThread(tid, [](LiveThread& t) { t.status = TaskStatus::running; });
    co_await publishThread(tid);
    co_return outcome(tid);
}

asio::awaitable<void> CodexConnector::ensureThreadLoaded(std::string tid) {
    auto isLoaded = [&](std::int64_t generation) {
        auto found = threads_.find(tid);
        return found != threads_.end() && found->second.loadedGeneration == generation;
    };
    std::int64_t generation = co_await server_->currentGeneration();
    if (isLoaded(generation)) co_return;
    if (sharedDesktop_) {
        std::string method = "thread/loaded/list";
        JSONValue empty(JSONValue::Object{});
        const JSONValue loaded = co_await server_->request(std::move(method), std::move(empty));
        bool listed = false;
        if (const JSONValue* data = loaded["data"]; data && data->arrayValue()) {
            for (const JSONValue& id : *data->arrayValue()) listed = listed || (id.stringValue() && *id.stringValue() == tid);
        }
        if (listed) {
            co_await adoptThread(tid, std::nullopt);
            generation = co_await server_->currentGeneration();
            changeThread(tid, [&](LiveThread& t) { t.loadedGeneration = generation; });
        }
        generation = co_await server_->currentGeneration();
        if (isLoaded(generation)) co_return;
    }
    const auto injection = AgentToolsInjection::prepare(tools_ ? tools_() : std::nullopt, *registry_, "codex:" + tid);
    JSONValue resume = addToolInjection(JSONValue::object({{"threadId", tid}}), injection);
    std::string method = "thread/resume";
    const JSONValue result = co_await server_->request(std::move(method), std::move(resume));
    if (injection) registry_->bind(injection->token, "codex:" + tid);
    co_await adoptThread(tid, result);
    generation = co_await server_->currentGeneration();
    changeThread(tid, [&](LiveThread& t) { t.loadedGeneration = generation; });
}

asio::awaitable<ConnectorOutcome> CodexConnector::resolveHere(std::string taskId, std::string key, ApprovalDecision decision,
                                                              std::optional<ApprovalAnswers> answers) {
    refuseDuringHandoff();
    CommandCount count(activeCommands_);
    const std::string tid = threadId(taskId);
    const std::optional<CodexServerRequest> request = co_await server_->serverRequest(key);
    if (!request) {
        co_await clearPendingRequest(tid, key);
        throw ConnectorError("审批请求 " + key + " 已失效：所属轮次已经结束，或者它已经被回答过了");
    }
    // A request that names no thread belongs to the task that registered it, and to no other.
    bool belongs = request->threadId ? *request->threadId == tid : false;
    if (!request->threadId) {
        auto found = threads_.find(tid);
        belongs = found != threads_.end() && found->second.pendingKey == key;
    }
    if (!belongs) throw ConnectorError(ConnectorRefusal::anotherTasksRequest(key, taskId));

    const bool allow = decision == ApprovalDecision::allow;
    std::optional<JSONValue> reply;
    if (allow && request->kind.value == CodexServerRequest::Kind::Case::userInput) {
        reply = userInputAnswers(answers.value_or(ApprovalAnswers{}), *request);
    }
    if (!reply) reply = replyPayload(*request, allow ? CodexApprovalDecision::accept : CodexApprovalDecision::decline);
    if (!reply) throw ConnectorError("不认识的审批请求 " + request->method);

    co_await claimThread(tid);
    co_await server_->respond(key, std::move(*reply));
    log().info("回答审批 ", logPublic(request->method), " ", logPublic(key), " → ", logPublic(allow ? "accept" : "decline"));
    changeThread(tid, [&](LiveThread& t) {
        if (t.pendingKey == key) {
            t.pendingKey.reset();
            t.pendingRequest.reset();
        }
        if (t.status == TaskStatus::waitingApproval || t.status == TaskStatus::waitingInput) {
            t.status = TaskStatus::running;
        }
    });
    co_await publishThread(tid);
    co_return outcome(tid);
}

asio::awaitable<ConnectorOutcome> CodexConnector::interruptHere(std::string taskId) {
    refuseDuringHandoff();
    CommandCount count(activeCommands_);
    const std::string tid = threadId(taskId);
    std::optional<std::string> turn;
    if (auto found = threads_.find(tid); found != threads_.end()) turn = found->second.currentTurnId;
    if (!turn || turn->empty()) throw ConnectorError("Codex 线程 " + tid + " 上没有本机在驱动的轮次，无法中断");
    co_await claimThread(tid);
    JSONValue params = JSONValue::object({{"threadId", tid}, {"turnId", *turn}});
    std::string method = "turn/interrupt";
    co_await server_->request(std::move(method), std::move(params));
    co_return outcome(tid);
}

asio::awaitable<void> CodexConnector::deleteThreadHere(std::string taskId) {
    const std::string tid = threadId(taskId);
    refuseDuringHandoff();
    CommandCount count(activeCommands_);
    if (auto found = threads_.find(tid); found != threads_.end() && found->second.currentTurnId) {
        throw ConnectorError("会话还在进行中，等它停下来再删除");
    }
    JSONValue params = JSONValue::object({{"threadId", tid}});
    std::string method = "thread/delete";
    co_await server_->request(std::move(method), std::move(params));
    forgetThread(tid);
}

asio::awaitable<void> CodexConnector::archiveThreadHere(std::string taskId) {
    std::string tid;
    try {
        tid = threadId(taskId);
    } catch (const ConnectorError&) {
        co_return;
    }
    if (handoffRequested_) {
        log().info("桌面正在接管，跳过 thread/archive");
        co_return;
    }
    CommandCount count(activeCommands_);
    JSONValue params = JSONValue::object({{"threadId", tid}});
    std::string method = "thread/archive";
    try {
        co_await server_->request(std::move(method), std::move(params));
    } catch (...) {
        log().error("thread/archive 失败：", logPublic(describeException(std::current_exception())));
    }
}

}  // namespace wendro
