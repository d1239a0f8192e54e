#include "WendroConnectors/OpenClaw/OpenClawConnector.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorStore.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"
#include "WendroConnectors/OpenClaw/OpenClawMessageText.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace wendro {

namespace {

using Status = ConnectorInfo::Status;

asio::awaitable<void> noRefresh() { co_return; }
using GatewayKind = OpenClawGatewayError::Kind;

const PlatformLogger& openClawLog() { return logger("openclaw"); }

constexpr std::string_view taskPrefix = "openclaw:";
constexpr std::string_view noGatewayText = "OpenClaw Gateway 没有连上";

Clock::Duration seconds(double value) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(value));
}

std::string trimmedText(std::string_view text) { return std::string(UnicodeText::trimmed(text)); }

// The first member of `object` among `keys` that is a string not blank after trimming, trimmed.
std::optional<std::string> firstNonBlank(const JSONValue& object, std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (const JSONValue* value = object[key]; value && value->stringValue()) {
            std::string t = trimmedText(*value->stringValue());
            if (!t.empty()) return t;
        }
    return std::nullopt;
}

std::optional<std::string> nonEmptyString(const JSONValue* value) {
    if (!value || !value->stringValue() || value->stringValue()->empty()) return std::nullopt;
    return *value->stringValue();
}

// Errors of the gateway that it answered itself reach the phone as a refusal.
asio::awaitable<ConnectorOutcome> mappingRejection(asio::awaitable<ConnectorOutcome> operation) {
    try {
        co_return co_await std::move(operation);
    } catch (const OpenClawGatewayError& error) {
        if (error.kind == GatewayKind::requestFailed) throw ConnectorError("OpenClaw 拒绝了这个操作：" + error.message);
        throw;
    }
}

// Request parameters, built outside coroutines (GCC 12 miscompiles string literals in braced
// lists inside them).
JSONValue resolveParams(const std::string& id, const std::string& decision) {
    return JSONValue::object({{"id", id}, {"decision", decision}});
}
JSONValue chatParams(const std::string& key, const std::string& message) {
    return JSONValue::object({{"sessionKey", key}, {"message", message}, {"idempotencyKey", RandomID::uuid()}});
}
JSONValue keyParams(const std::string& key) { return JSONValue::object({{"sessionKey", key}}); }
JSONValue cwdParams(const std::string& path) {
    return path.empty() ? JSONValue(JSONValue::Object{}) : JSONValue::object({{"cwd", path}});
}

}  // namespace

struct OpenClawConnector::LoopControl {
    bool cancelled = false;
    asio::cancellation_signal signal;
};

struct OpenClawConnector::RefreshControl {
    asio::cancellation_signal signal;
};

// --- construction and lifecycle ---------------------------------------------------------------

std::shared_ptr<OpenClawConnector> OpenClawConnector::create(const asio::any_io_executor& executor,
                                                             std::shared_ptr<ConnectorStore> store,
                                                             ConfigProvider configProvider,
                                                             std::shared_ptr<WebSocketTransport> transport,
                                                             std::string clientVersion, HealthCallback onHealth, Clock& clock,
                                                             Timing timing) {
    return std::make_shared<OpenClawConnector>(executor, std::move(store), std::move(configProvider), std::move(transport),
                                               std::move(clientVersion), std::move(onHealth), clock, timing);
}

OpenClawConnector::OpenClawConnector(const asio::any_io_executor& executor, std::shared_ptr<ConnectorStore> store,
                                     ConfigProvider configProvider, std::shared_ptr<WebSocketTransport> transport,
                                     std::string clientVersion, HealthCallback onHealth, Clock& clock, Timing timing)
    : Actor(executor), store_(std::move(store)), configProvider_(std::move(configProvider)), transport_(std::move(transport)),
      clientVersion_(std::move(clientVersion)), onHealth_(std::move(onHealth)), clock_(&clock), timing_(timing),
      address_(OpenClawConfig{}.address()),
      workspace_(PlatformPath::join(PlatformPath::join(PlatformPath::homeDirectory(), ".openclaw"), "workspace")) {}

OpenClawConnector::~OpenClawConnector() = default;

void OpenClawConnector::start() {
    postToActor([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->startHere();
    });
}

void OpenClawConnector::startHere() {
    if (loop_) return;
    loop_ = std::make_shared<LoopControl>();
    asio::co_spawn(strand(), jobs_.counted(runConnectionLoop(weak_from_this(), loop_)),
                   asio::bind_cancellation_slot(loop_->signal.slot(), asio::detached));
}

void OpenClawConnector::stopHere() {
    if (auto loop = std::exchange(loop_, nullptr)) {
        loop->cancelled = true;
        loop->signal.emit(asio::cancellation_type::terminal);
    }
    if (auto refresh = std::exchange(refreshTask_, nullptr)) refresh->signal.emit(asio::cancellation_type::terminal);
    jobs_.spawn(strand(), runStopped(weak_from_this(), std::exchange(gateway_, nullptr)));
}

asio::awaitable<void> OpenClawConnector::shutdown() {
    auto body = [](std::shared_ptr<OpenClawConnector> self) -> asio::awaitable<void> {
        self->stopHere();
        co_await self->jobs_.allEnded();
    };
    co_await onActor(body(shared_from_this()));
}

asio::awaitable<void> OpenClawConnector::runStopped(std::weak_ptr<OpenClawConnector> weak,
                                                    std::shared_ptr<OpenClawGateway> gateway) {
    if (gateway) co_await gateway->close();
    if (auto self = weak.lock()) co_await self->publishHere(false);
}

asio::awaitable<bool> OpenClawConnector::isConnected() {
    auto body = [](std::shared_ptr<OpenClawConnector> self) -> asio::awaitable<bool> { co_return self->gateway_ != nullptr; };
    return onActor(body(shared_from_this()));
}

asio::awaitable<std::map<std::string, OpenClawConnector::Session>> OpenClawConnector::sessions() {
    auto body = [](std::shared_ptr<OpenClawConnector> self) -> asio::awaitable<std::map<std::string, Session>> {
        co_return self->sessions_;
    };
    return onActor(body(shared_from_this()));
}

asio::awaitable<std::map<std::string, OpenClawConnector::Approval>> OpenClawConnector::approvals() {
    auto body = [](std::shared_ptr<OpenClawConnector> self) -> asio::awaitable<std::map<std::string, Approval>> {
        co_return self->approvals_;
    };
    return onActor(body(shared_from_this()));
}

// --- connection loop and health -----------------------------------------------------------------

namespace {

// What a failed connection logs; the health text changes only where the gateway said why.
std::string connectFailureText(std::exception_ptr failure, std::string& healthMessage) {
    try {
        std::rethrow_exception(failure);
    } catch (const OpenClawGatewayError& error) {
        if (error.kind == GatewayKind::rejected || error.kind == GatewayKind::protocolMismatch) healthMessage = error.message;
        else if (error.kind == GatewayKind::requestFailed) healthMessage = "OpenClaw Gateway 拒绝了请求：" + error.message;
        return error.message;
    } catch (...) {
        return describeException(std::current_exception());
    }
}

void logConnectFailure(RepeatedFailureLog& failures, const std::string& logged) {
    const auto count = failures.failed(logged);
    if (!count) return;
    if (*count == 1) openClawLog().error("OpenClaw Gateway 连接失败：", logPublic(logged));
    else
        openClawLog().error("OpenClaw Gateway 连接失败（同样的失败第 ", logPublic(*count), " 次，之后越记越少）：",
                            logPublic(logged));
}

}  // namespace

asio::awaitable<void> OpenClawConnector::runConnectionLoop(std::weak_ptr<OpenClawConnector> weak,
                                                           std::shared_ptr<LoopControl> control) {
    // Cleanup after a stop still has to wait for the gateway's teardown.
    co_await asio::this_coro::throw_if_cancelled(false);
    double first = 0;
    {
        auto self = weak.lock();
        if (!self) co_return;
        first = self->timing_.initialBackoff;
    }
    double delay = first;
    RepeatedFailureLog failures;  // while no gateway runs, the same failure every retry
    for (;;) {
        if (control->cancelled) co_return;
        auto self = weak.lock();
        if (!self) co_return;

        auto gateway = co_await self->configuredGateway();
        const std::string unreachableText = "连不上 OpenClaw Gateway（" + self->address_ + "）";

        std::exception_ptr failure;
        bool connected = false;
        try {
            co_await gateway->connect();
            connected = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (connected) {
            if (control->cancelled) {
                co_await gateway->close();
                co_return;
            }
            self->gateway_ = gateway;
            try {
                co_await self->syncAfterConnect(gateway);
            } catch (...) {
                failure = std::current_exception();
            }
        }

        std::string healthMessage = unreachableText;
        double wait = delay;
        if (connected && !failure) {
            const auto upSince = self->clock_->steadyNow();
            if (const auto failed = failures.recovered())
                openClawLog().info("OpenClaw Gateway 又连上了：之前连着失败 ", logPublic(*failed), " 次");
            openClawLog().info("已连上 OpenClaw Gateway（", logPublic(self->address_), "）");
            co_await self->setHealth(Status::ok, std::nullopt);
            co_await self->publishHere(true);
            co_await self->relayEvents(gateway, control);
            // Only a connection that held for a while resets the back-off: a gateway that
            // accepts and drops at once keeps waiting longer.
            if (self->clock_->steadyNow() - upSince >= seconds(self->timing_.stableConnection)) wait = first;
        } else {
            const std::string logged = connectFailureText(failure, healthMessage);
            if (!control->cancelled) logConnectFailure(failures, logged);
        }

        co_await gateway->close();
        if (self->gateway_ == gateway) self->gateway_.reset();
        if (control->cancelled) co_return;
        co_await self->setHealth(Status::degraded, healthMessage);
        co_await self->publishHere(true);

        Clock* clock = self->clock_;
        const double maxBackoff = self->timing_.maxBackoff;
        self.reset();
        try {
            co_await clock->sleepFor(seconds(wait));
        } catch (...) {
        }
        delay = std::min(maxBackoff, 2 * wait);
        if (control->cancelled) co_return;
    }
}

asio::awaitable<std::shared_ptr<OpenClawGateway>> OpenClawConnector::configuredGateway() {
    const OpenClawConfig config = configProvider_();
    address_ = config.address();
    workspace_ = config.workspaceDirectory;
    co_await store_->setAgentWorkspace(workspace_, TaskSource::openclaw);

    auto configuration = OpenClawGateway::Configuration::make(config, clientVersion_);
    configuration.requestTimeout = timing_.requestTimeout;
    configuration.challengeTimeout = timing_.challengeTimeout;
    configuration.pingInterval = timing_.pingInterval;
    co_return OpenClawGateway::create(strand().get_inner_executor(), transport_, std::move(configuration), *clock_);
}

asio::awaitable<void> OpenClawConnector::relayEvents(std::shared_ptr<OpenClawGateway> gateway,
                                                     std::shared_ptr<LoopControl> control) {
    for (;;) {
        if (control->cancelled) co_return;
        std::optional<OpenClawGateway::Event> event;
        try {
            event = co_await gateway->nextEvent();
        } catch (...) {
            co_return;
        }
        if (control->cancelled || !event || event->kind == OpenClawGateway::Event::Kind::disconnected) co_return;
        co_await handleEventHere(std::move(event->name), std::move(event->payload));
    }
}

asio::awaitable<void> OpenClawConnector::syncAfterConnect(std::shared_ptr<OpenClawGateway> gateway) {
    // Ends seen on an earlier connection say nothing of what ran in between: the list is news.
    runEnds_.clear();
    latestChanges_.clear();
    bool listed = false;
    std::optional<JSONValue> reply;
    bool retried = false;
    try {
        reply = co_await gateway->request("sessions.subscribe", sessionListParams());
    } catch (const OpenClawGatewayError& error) {
        if (error.kind != GatewayKind::requestFailed) throw;
        retried = true;
    }
    if (retried) {
        co_await gateway->request("sessions.subscribe", JSONValue(JSONValue::Object{}));
    } else if (const JSONValue* list = (*reply)["list"]; list && !list->isNull()) {
        applySessionListHere(*list);
        listed = true;
    }
    if (!listed) applySessionListHere(co_await gateway->request("sessions.list", sessionListParams()));

    std::optional<JSONValue> approvalsReply;
    try {
        approvalsReply = co_await gateway->request("exec.approval.list", JSONValue(JSONValue::Object{}));
    } catch (const OpenClawGatewayError& error) {
        if (error.kind != GatewayKind::requestFailed) throw;
        openClawLog().error("exec.approval.list 失败：", logPublic(error.message));
    }
    if (!approvalsReply) co_return;
    approvals_.clear();
    const JSONValue::Array* list = approvalsReply->arrayValue();
    if (!list)
        if (const JSONValue* member = (*approvalsReply)["approvals"]) list = member->arrayValue();
    if (!list) co_return;
    for (const JSONValue& element : *list)
        if (auto approval = parseApproval(element, clock_->now())) approvals_[approval->id] = std::move(*approval);
}

asio::awaitable<void> OpenClawConnector::setHealth(Status status, std::optional<std::string> error) {
    if (lastHealth_ && lastHealth_->first == status && lastHealth_->second == error) co_return;
    lastHealth_ = Health{status, error};
    if (onHealth_) co_await onHealth_(status, std::move(error));
}

asio::awaitable<void> OpenClawConnector::reportHealth() {
    auto body = [](std::shared_ptr<OpenClawConnector> self) -> asio::awaitable<void> {
        if (!self->lastHealth_ || !self->onHealth_) co_return;
        Health health = *self->lastHealth_;
        co_await self->onHealth_(health.first, health.second);
    };
    return onActor(body(shared_from_this()));
}

// --- the session mirror ---------------------------------------------------------------------------

const JSONValue& OpenClawConnector::sessionListParams() {
    static const JSONValue params = JSONValue::object(
        {{"limit", 200}, {"includeLastMessage", true}, {"includeDerivedTitles", true}});
    return params;
}

JSONValue OpenClawConnector::historyParams(const std::string& sessionKey, std::int64_t limit) {
    return JSONValue::object({{"sessionKey", sessionKey}, {"limit", limit}});
}

std::optional<Clock::WallTime> OpenClawConnector::date(const JSONValue* value) {
    using namespace std::chrono;
    if (!value) return std::nullopt;
    if (value->kind() == JSONValue::Kind::integer || value->kind() == JSONValue::Kind::number) {
        double ms = *value->doubleValue();
        if (!(ms > 0)) return std::nullopt;
        return Clock::WallTime(duration_cast<system_clock::duration>(duration<double, std::milli>(ms)));
    }
    if (const std::string* text = value->stringValue()) {
        if (auto whole = parseInternetDateTime(*text)) return time_point_cast<system_clock::duration>(*whole);
        if (auto fraction = parseInternetDateTimeWithFraction(*text)) return time_point_cast<system_clock::duration>(*fraction);
    }
    return std::nullopt;
}

TaskStatus OpenClawConnector::runStatus(const std::optional<std::string>& status, std::optional<bool> hasActiveRun) {
    if (hasActiveRun == true) return TaskStatus::running;
    if (!status) return TaskStatus::idle;
    if (*status == "queued" || *status == "running")
        return hasActiveRun == false ? TaskStatus::interrupted : TaskStatus::running;
    if (*status == "done") return TaskStatus::completed;
    if (*status == "failed" || *status == "timeout") return TaskStatus::failed;
    if (*status == "killed") return TaskStatus::interrupted;
    return TaskStatus::idle;
}

std::optional<OpenClawConnector::Session> OpenClawConnector::parseSession(const JSONValue& entry) const {
    auto key = nonEmptyString(entry["key"]);
    if (!key) return std::nullopt;
    if (const JSONValue* archived = entry["archived"]; archived && archived->boolValue() == true) return std::nullopt;
    Session session;
    session.key = *key;
    std::optional<Clock::WallTime> activity;
    for (auto name : {"updatedAt", "lastActivityAt", "lastInteractionAt"})
        if ((activity = date(entry[name]))) break;
    session.updatedAt = activity.value_or(clock_->now());
    session.startedAt = date(entry["createdAt"]).value_or(session.updatedAt);
    session.title = SessionFormatting::clipped(
        firstNonBlank(entry, {"label", "displayName", "derivedTitle", "autoLabel"}).value_or(*key), titleLimit);
    session.projectPath =
        firstNonBlank(entry, {"workspaceDir", "spawnedCwd", "execCwd", "spawnedWorkspaceDir"}).value_or(workspace_);
    std::optional<std::string> status;
    if (const JSONValue* s = entry["status"]; s && s->stringValue()) status = *s->stringValue();
    std::optional<bool> active;
    if (const JSONValue* a = entry["hasActiveRun"]) active = a->boolValue();
    session.runStatus = runStatus(status, active);
    std::optional<std::string> text;
    if (const JSONValue* preview = entry["lastMessagePreview"]; preview && preview->stringValue())
        text = *preview->stringValue();
    if (session.runStatus == TaskStatus::failed)
        if (auto error = firstNonBlank(entry, {"lastRunError"})) text = std::move(error);
    if (text) {
        std::string clipped = SessionFormatting::clipped(*text, messageLimit);
        if (!clipped.empty()) session.lastMessage = std::move(clipped);
    }
    return session;
}

void OpenClawConnector::applySessionListHere(const JSONValue& value) {
    const JSONValue::Array* list = value.arrayValue();
    if (!list)
        if (const JSONValue* member = value["sessions"]) list = member->arrayValue();
    std::vector<Session> parsed;
    if (list)
        for (const JSONValue& element : *list)
            if (auto session = parseSession(element)) parsed.push_back(std::move(*session));
    const auto cutoff = clock_->now() - SessionFormatting::recentWindow;
    std::erase_if(parsed, [&](const Session& s) { return s.updatedAt < cutoff; });
    std::stable_sort(parsed.begin(), parsed.end(),
                     [](const Session& a, const Session& b) { return a.updatedAt > b.updatedAt; });
    if (parsed.size() > maxSessions) parsed.resize(maxSessions);
    std::map<std::string, Session> next;
    for (Session& session : parsed) {
        if (auto old = sessions_.find(session.key); old != sessions_.end()) {
            keepRunEnd(session, old->second, std::nullopt);
            if (!session.lastMessage) session.lastMessage = old->second.lastMessage;
        }
        next[session.key] = std::move(session);
    }
    sessions_ = std::move(next);
    std::erase_if(runEnds_, [&](const auto& end) { return !sessions_.contains(end.first); });
    std::erase_if(latestChanges_, [&](const auto& change) { return !sessions_.contains(change.first); });
}

asio::awaitable<void> OpenClawConnector::applySessionList(JSONValue value) {
    auto body = [](std::shared_ptr<OpenClawConnector> self, JSONValue v) -> asio::awaitable<void> {
        self->applySessionListHere(v);
        co_return;
    };
    return onActor(body(shared_from_this(), std::move(value)));
}

void OpenClawConnector::applySessionChange(Session session, std::optional<Clock::WallTime> changedAt) {
    if (auto old = sessions_.find(session.key); old != sessions_.end()) {
        keepRunEnd(session, old->second, changedAt);
        if (!session.lastMessage) session.lastMessage = old->second.lastMessage;
    }
    if (changedAt) {
        auto [latest, added] = latestChanges_.try_emplace(session.key, *changedAt);
        if (!added && latest->second < *changedAt) latest->second = *changedAt;
    }
    std::string key = session.key;
    sessions_[key] = std::move(session);
}

// The gateway sends, after a run's final chat event, changes it captured before that end (still
// running, the prompt as preview), and its entries' preview lags the answer until the next run
// begins. So a change from before the end changes neither status nor text, and while the
// session rests the end's text stays; only a newer run takes the entry in full.
void OpenClawConnector::keepRunEnd(Session& session, const Session& known, std::optional<Clock::WallTime> changedAt) {
    auto end = runEnds_.find(session.key);
    if (end == runEnds_.end()) return;
    const bool older = changedAt && end->second && *changedAt <= *end->second;
    if (!older && session.runStatus == TaskStatus::running) {
        runEnds_.erase(end);
        return;
    }
    if (older) {
        session.runStatus = known.runStatus;
        session.updatedAt = known.updatedAt;
    }
    session.lastMessage = known.lastMessage;
}

void OpenClawConnector::noteRunEnd(const std::string& key, std::optional<Clock::WallTime> endedAt) {
    // Without the end's own time, every change seen so far is at least as old as it.
    if (!endedAt)
        if (auto latest = latestChanges_.find(key); latest != latestChanges_.end()) endedAt = latest->second;
    runEnds_[key] = endedAt;
}

void OpenClawConnector::scheduleRefresh(std::optional<double> delay) {
    if (refreshTask_) return;
    refreshTask_ = std::make_shared<RefreshControl>();
    // Runs only while it is still the refresh asked for.
    auto refresh = [control = refreshTask_](OpenClawConnector& self) -> asio::awaitable<void> {
        return self.refreshTask_ == control ? self.refreshSessions() : noRefresh();
    };
    asio::co_spawn(
        strand(),
        jobs_.counted(callLater(weak_from_this(), *clock_, seconds(delay.value_or(timing_.refreshDelay)), std::move(refresh))),
        asio::bind_cancellation_slot(refreshTask_->signal.slot(), asio::detached));
}

asio::awaitable<void> OpenClawConnector::refreshSessions() {
    refreshTask_.reset();
    auto gateway = gateway_;
    if (!gateway) co_return;
    std::optional<JSONValue> reply;
    std::string failure;
    try {
        reply = co_await gateway->request("sessions.list", sessionListParams());
    } catch (...) {
        failure = describeException(std::current_exception());
    }
    if (reply) {
        applySessionListHere(*reply);
        co_await publishHere(false);
        co_return;
    }
    openClawLog().error("sessions.list 刷新失败：", logPublic(failure));
    if (gateway_) scheduleRefresh(timing_.refreshRetryDelay);
}

asio::awaitable<void> OpenClawConnector::handleEvent(std::string name, std::optional<JSONValue> payload) {
    return onActor(handleEventHere(std::move(name), std::move(payload)));
}

asio::awaitable<void> OpenClawConnector::handleEventHere(std::string name, std::optional<JSONValue> payload) {
    const JSONValue empty;
    const JSONValue& p = payload ? *payload : empty;
    if (name == "sessions.changed") {
        const JSONValue* entry = p["session"];
        const JSONValue* key = entry && entry->objectValue() ? (*entry)["key"] : nullptr;
        if (!key || !key->stringValue()) {
            scheduleRefresh(std::nullopt);
            co_return;
        }
        if (auto session = parseSession(*entry)) {
            applySessionChange(std::move(*session), date(p["ts"]));
        } else {
            sessions_.erase(*key->stringValue());
            runEnds_.erase(*key->stringValue());
            latestChanges_.erase(*key->stringValue());
        }
        co_await publishHere(false);
    } else if (name == "chat") {
        const JSONValue* keyValue = p["sessionKey"];
        if (!keyValue || !keyValue->stringValue()) co_return;
        const std::string key = *keyValue->stringValue();
        auto found = sessions_.find(key);
        if (found == sessions_.end()) {
            scheduleRefresh(std::nullopt);
            co_return;
        }
        Session copy = found->second;
        const JSONValue* stateValue = p["state"];
        const std::string state = stateValue && stateValue->stringValue() ? *stateValue->stringValue() : "";
        if (state == "status" || state == "delta") {
            copy.runStatus = TaskStatus::running;
        } else if (state == "final") {
            copy.runStatus = TaskStatus::completed;
            if (const JSONValue* message = p["message"])
                if (auto text = OpenClawMessageText::of(*message))
                    copy.lastMessage = SessionFormatting::clipped(*text, messageLimit);
        } else if (state == "aborted") {
            copy.runStatus = TaskStatus::interrupted;
        } else if (state == "error") {
            copy.runStatus = TaskStatus::failed;
            if (auto error = firstNonBlank(p, {"errorMessage"}))
                copy.lastMessage = SessionFormatting::clipped(*error, messageLimit);
        } else {
            co_return;
        }
        if (copy.runStatus == TaskStatus::running) {
            runEnds_.erase(key);
        } else {
            const JSONValue* message = p["message"];
            noteRunEnd(key, message ? date((*message)["timestamp"]) : std::nullopt);
        }
        if (copy == found->second) co_return;
        copy.updatedAt = clock_->now();
        sessions_[key] = std::move(copy);
        co_await publishHere(false);
    } else if (name == "exec.approval.requested") {
        auto approval = parseApproval(p, clock_->now());
        if (!approval) co_return;
        const bool knownSession = sessions_.count(approval->sessionKey) > 0;
        approvals_[approval->id] = std::move(*approval);
        if (!knownSession) scheduleRefresh(std::nullopt);
        co_await publishHere(false);
    } else if (name == "exec.approval.resolved") {
        const JSONValue* id = p["id"];
        if (!id || !id->stringValue()) co_return;
        if (approvals_.erase(*id->stringValue()) > 0) co_await publishHere(false);
    }
}

TaskRecord OpenClawConnector::taskRecord(const Session& session, bool controllable, Clock::WallTime now) const {
    TaskRecord record;
    record.id = std::string(taskPrefix) + session.key;
    record.source = TaskSource::openclaw;
    record.title = session.title;
    record.projectPath = session.projectPath;
    record.projectName = SessionFormatting::projectName(session.projectPath);
    record.lastMessage = session.lastMessage;
    record.origin = ownKeys_.count(session.key) ? TaskOrigin::watch : TaskOrigin::desktop;
    record.controllable = controllable;
    record.startedAt = ProtocolJSON::timestamp(session.startedAt);
    record.updatedAt = ProtocolJSON::timestamp(session.updatedAt);

    const Approval* shown = nullptr;
    for (const auto& [id, approval] : approvals_) {
        if (approval.sessionKey != session.key) continue;
        if (approval.expiresAt && *approval.expiresAt <= now) continue;
        if (!shown || approval.createdAt < shown->createdAt ||
            (approval.createdAt == shown->createdAt && approval.id < shown->id))
            shown = &approval;
    }
    if (shown) {
        record.status = TaskStatus::waitingApproval;
        record.pendingRequest = pendingRequest(*shown);
    } else {
        record.status = session.runStatus;
        if (record.status == TaskStatus::completed && now - session.updatedAt > SessionFormatting::oneDay)
            record.status = TaskStatus::idle;
    }
    return record;
}

asio::awaitable<void> OpenClawConnector::publish(bool resync) { return onActor(publishHere(resync)); }

asio::awaitable<void> OpenClawConnector::publishHere(bool resync) {
    const auto now = clock_->now();
    const bool controllable = gateway_ != nullptr;
    std::vector<TaskRecord> records;
    records.reserve(sessions_.size());
    for (const auto& [key, session] : sessions_) records.push_back(taskRecord(session, controllable, now));
    std::set<std::string> ids;
    for (const auto& record : records) ids.insert(record.id);
    std::vector<std::string> removed;
    std::set_difference(published_.begin(), published_.end(), ids.begin(), ids.end(), std::back_inserter(removed));
    const std::set<std::string> old = std::exchange(published_, ids);
    auto projects = SessionFormatting::projects(records, "");
    std::vector<ConnectorStore::Claim> claims;
    claims.reserve(records.size());
    // Only changes of tasks the phone already has ring; a resync or a first sight does not.
    for (auto& record : records) {
        const bool known = !resync && old.count(record.id) > 0;
        claims.push_back({std::move(record), known});
    }
    co_await store_->claimAll(TaskSource::openclaw, std::move(claims), std::move(removed), std::move(projects));
}

// --- approvals ----------------------------------------------------------------------------------

std::optional<OpenClawConnector::Approval> OpenClawConnector::parseApproval(const JSONValue& payload, Clock::WallTime now) {
    auto id = nonEmptyString(payload["id"]);
    if (!id) return std::nullopt;
    const JSONValue* requestMember = payload["request"];
    const JSONValue& request = requestMember && requestMember->objectValue() ? *requestMember : payload;
    const JSONValue empty;
    const JSONValue* planMember = request["systemRunPlan"];
    const JSONValue& plan = planMember ? *planMember : empty;

    Approval approval;
    approval.id = *id;
    std::optional<std::string> key = nonEmptyString(request["sessionKey"]);
    if (!key) key = nonEmptyString(plan["sessionKey"]);
    if (!key) key = nonEmptyString(payload["sessionKey"]);
    if (!key) return std::nullopt;
    approval.sessionKey = *key;

    std::optional<std::string> command = firstNonBlank(request, {"command"});
    if (!command) command = firstNonBlank(plan, {"commandText"});
    if (!command)
        if (const JSONValue* argv = request["commandArgv"]; argv && argv->arrayValue()) {
            std::string joined;
            for (const JSONValue& part : *argv->arrayValue())
                if (const std::string* s = part.stringValue()) {
                    if (!joined.empty()) joined += ' ';
                    joined += *s;
                }
            std::string t = trimmedText(joined);
            if (!t.empty()) command = std::move(t);
        }
    approval.command = command.value_or("执行命令");

    approval.cwd = nonEmptyString(request["cwd"]);
    if (!approval.cwd) approval.cwd = nonEmptyString(plan["cwd"]);

    approval.expiresAt = date(payload["expiresAtMs"]);
    if (approval.expiresAt && *approval.expiresAt <= now) return std::nullopt;
    approval.createdAt = date(payload["createdAtMs"]).value_or(now);
    return approval;
}

std::string OpenClawConnector::approvalDecision(ApprovalDecision decision, const std::optional<ApprovalAnswers>& answers) {
    if (decision == ApprovalDecision::deny) return "deny";
    if (answers)
        if (auto scope = answers->find("scope");
            scope != answers->end() && scope->second == std::vector<std::string>{"以后都允许"})
            return "allow-always";
    return "allow-once";
}

const PendingQuestion& OpenClawConnector::scopeQuestion() {
    static const PendingQuestion question{
        .id = "scope",
        .question = "允许范围",
        .header = std::nullopt,
        .multiSelect = std::nullopt,
        .options = {PendingOption{.label = "只这一次", .description = std::nullopt},
                    PendingOption{.label = "以后都允许", .description = "记进白名单，同样的命令以后不再问"}},
    };
    return question;
}

PendingRequest OpenClawConnector::pendingRequest(const Approval& approval) {
    PendingRequest request;
    request.id = approval.id;
    request.kind = PendingRequest::Kind::command;
    request.summary = SessionFormatting::clipped(approval.command, summaryLimit);
    if (approval.cwd) request.detail = SessionFormatting::clipped("目录：" + *approval.cwd, detailLimit);
    request.questions = std::vector<PendingQuestion>{scopeQuestion()};
    return request;
}

asio::awaitable<ConnectorOutcome> OpenClawConnector::answerApprovalWithAnswers(std::string taskId, std::string requestId,
                                                                               ApprovalDecision decision,
                                                                               std::optional<ApprovalAnswers> answers) {
    return mappingRejection(
        onActor(resolveApproval(std::move(taskId), std::move(requestId), approvalDecision(decision, answers))));
}

asio::awaitable<ConnectorOutcome> OpenClawConnector::resolveApproval(std::string taskId, std::string requestId,
                                                                     std::string decision) {
    const std::string key = sessionKey(taskId);
    auto gateway = requireGateway();
    // An approval is answered only from its own session's task: any other task's command could
    // otherwise approve a command the phone never showed for it.
    auto held = approvals_.find(requestId);
    if (held == approvals_.end()) throw ConnectorError("审批请求 " + requestId + " 已失效：它已经被处理过了，或者已经过期");
    if (held->second.sessionKey != key) throw ConnectorError(ConnectorRefusal::anotherTasksRequest(requestId, taskId));
    co_await gateway->request("exec.approval.resolve", resolveParams(requestId, decision));
    approvals_.erase(requestId);
    co_await publishHere(false);
    co_return outcome(key);
}

// --- phone operations ---------------------------------------------------------------------------

std::string OpenClawConnector::sessionKey(std::string_view taskId) {
    std::string_view key = taskId.starts_with(taskPrefix) ? taskId.substr(taskPrefix.size()) : taskId;
    if (UnicodeText::trimmed(key).empty()) throw ConnectorError("任务 id 不合法：" + std::string(taskId));
    return std::string(key);
}

ConnectorOutcome OpenClawConnector::outcome(const std::string& key) const {
    return ConnectorOutcome{.taskId = std::string(taskPrefix) + key, .retainsLiveOwnership = true, .runsUnderWendro = true};
}

std::shared_ptr<OpenClawGateway> OpenClawConnector::requireGateway() const {
    if (!gateway_) throw ConnectorError(std::string(noGatewayText));
    return gateway_;
}

asio::awaitable<ConnectorOutcome> OpenClawConnector::startTask(std::string projectPath, std::string prompt, ImageFiles images) {
    if (!images.empty()) throw ConnectorError(std::string(ConnectorRefusal::noImages));
    co_return co_await mappingRejection(onActor(createSession(std::move(projectPath), std::move(prompt))));
}

asio::awaitable<ConnectorOutcome> OpenClawConnector::followUp(std::string taskId, std::string prompt, ImageFiles images) {
    if (!images.empty()) throw ConnectorError(std::string(ConnectorRefusal::noImages));
    co_return co_await mappingRejection(onActor(sendToTask(std::move(taskId), std::move(prompt))));
}

asio::awaitable<ConnectorOutcome> OpenClawConnector::interrupt(std::string taskId) {
    return mappingRejection(onActor(abortChat(std::move(taskId))));
}

asio::awaitable<ConnectorOutcome> OpenClawConnector::createSession(std::string projectPath, std::string prompt) {
    auto gateway = requireGateway();
    const std::string path = trimmedText(projectPath);
    JSONValue params = cwdParams(path);
    bool withCwd = !path.empty();
    std::optional<JSONValue> reply;
    std::optional<std::string> refusal;
    try {
        reply = co_await gateway->request("sessions.create", params);
    } catch (const OpenClawGatewayError& error) {
        if (!withCwd || error.kind != GatewayKind::requestFailed) throw;
        refusal = error.message;
    }
    if (!reply) {
        openClawLog().error("sessions.create 带 cwd 失败，改用默认工作区：", logPublic(*refusal));
        withCwd = false;
        reply = co_await gateway->request("sessions.create", JSONValue(JSONValue::Object{}));
    }
    auto key = nonEmptyString((*reply)["key"]);
    if (!key) throw ConnectorError("OpenClaw 没有返回新会话的 key");

    std::string folder = workspace_;
    const JSONValue* workspaceDir = reply->valueAtPath({"entry", "workspaceDir"});
    if (workspaceDir && workspaceDir->stringValue() && !UnicodeText::trimmed(*workspaceDir->stringValue()).empty())
        folder = *workspaceDir->stringValue();
    else if (withCwd) folder = path;

    ownKeys_.insert(*key);
    std::string title = SessionFormatting::clipped(prompt, titleLimit);
    if (title.empty()) title = SessionFormatting::projectName(folder);
    const auto now = clock_->now();
    // The gateway takes a folder only inside its own workspace (or with admin rights): the phone
    // asked for another one, so the task says where it really runs.
    std::optional<std::string> notice;
    if (refusal) {
        notice = SessionFormatting::clipped("OpenClaw 不能在 " + path + " 里运行，这个任务改在它的工作区运行：" + folder,
                                            messageLimit);
        // The first answer takes the last message's place; the transcript keeps the notice.
        folderNotices_[*key] = FolderNotice{*notice, now};
    }
    sessions_[*key] = Session{*key, std::move(title), folder, TaskStatus::running, std::move(notice), now, now};

    std::exception_ptr failure;
    try {
        co_await sendChat(prompt, *key, gateway);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (auto found = sessions_.find(*key); found != sessions_.end()) found->second.runStatus = TaskStatus::idle;
        co_await publishHere(false);
        std::rethrow_exception(failure);
    }
    co_await publishHere(false);
    co_return outcome(*key);
}

asio::awaitable<void> OpenClawConnector::sendChat(std::string message, std::string key,
                                                  std::shared_ptr<OpenClawGateway> gateway) {
    co_await gateway->request("chat.send", chatParams(key, message));
}

asio::awaitable<ConnectorOutcome> OpenClawConnector::sendToTask(std::string taskId, std::string message) {
    const std::string key = sessionKey(taskId);
    auto gateway = requireGateway();
    co_await sendChat(std::move(message), key, gateway);
    if (auto found = sessions_.find(key); found != sessions_.end()) {
        found->second.runStatus = TaskStatus::running;
        found->second.updatedAt = clock_->now();
        co_await publishHere(false);
    } else {
        scheduleRefresh(std::nullopt);
    }
    co_return outcome(key);
}

asio::awaitable<ConnectorOutcome> OpenClawConnector::abortChat(std::string taskId) {
    const std::string key = sessionKey(taskId);
    auto gateway = requireGateway();
    co_await gateway->request("chat.abort", keyParams(key));
    if (auto found = sessions_.find(key); found != sessions_.end()) {
        found->second.runStatus = TaskStatus::interrupted;
        found->second.updatedAt = clock_->now();
        co_await publishHere(false);
    }
    co_return outcome(key);
}

// --- history for the message reader -------------------------------------------------------------------

asio::awaitable<JSONValue> OpenClawConnector::chatHistory(std::string sessionKey, std::int64_t limit) {
    return onActor(chatHistoryHere(std::move(sessionKey), limit));
}

asio::awaitable<std::optional<OpenClawConnector::FolderNotice>> OpenClawConnector::folderNotice(std::string sessionKey) {
    auto body = [](std::shared_ptr<OpenClawConnector> self, std::string key) -> asio::awaitable<std::optional<FolderNotice>> {
        auto found = self->folderNotices_.find(key);
        if (found == self->folderNotices_.end()) co_return std::nullopt;
        co_return found->second;
    };
    return onActor(body(shared_from_this(), std::move(sessionKey)));
}

asio::awaitable<JSONValue> OpenClawConnector::chatHistoryHere(std::string key, std::int64_t limit) {
    auto gateway = requireGateway();
    co_return co_await gateway->request("chat.history", historyParams(key, limit));
}

}  // namespace wendro
