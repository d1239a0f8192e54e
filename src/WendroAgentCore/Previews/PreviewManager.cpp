#include "WendroAgentCore/Previews/PreviewManager.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroAgentCore/Previews/LocalHTTPForwarder.hpp"
#include "WendroAgentCore/Previews/StaticDirectoryOrigin.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <stdexcept>

namespace wendro {

namespace asio = boost::asio;

namespace {

const PlatformLogger& log() { return logger(LogArea::preview); }

constexpr const char* shuttingDownText = "Wendro 正在退出，暂时不能分享预览";

asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

std::exception_ptr cancellation() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

std::optional<std::chrono::system_clock::time_point> parseExpiry(const std::string& text) {
    if (auto whole = parseInternetDateTime(text)) return std::chrono::system_clock::time_point(*whole);
    if (auto fraction = parseInternetDateTimeWithFraction(text))
        return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*fraction);
    return std::nullopt;
}

// The workspace's own preview does not take one of the shared places.
bool isCounted(const PreviewTarget& target) { return target.kind != PreviewTarget::Kind::inProcess; }

// The relay's refusal comes out in the words the phone shows.
asio::awaitable<PreviewCreateResponse> createOnRelay(std::shared_ptr<PreviewRelayAPI> api, std::string title,
                                                     RelayCredentials credentials) {
    PreviewCreateResponse created;
    std::exception_ptr failure;
    try {
        created = co_await api->create(title, credentials);
    } catch (...) {
        failure = PreviewShareRules::previewErrorMessage(std::current_exception());
    }
    if (failure) std::rethrow_exception(failure);
    co_return created;
}

Artifact previewArtifact(const PreviewCreateResponse& created, const std::string& title, Clock::WallTime createdAt,
                         const PreviewOrigin& serve) {
    Artifact a;
    a.id = created.previewId;
    a.kind = ArtifactKind::preview;
    a.title = title;
    a.createdAt = ProtocolJSON::timestamp(createdAt);
    if (auto port = serve.servedPort()) a.port = *port;
    a.expiresAt = created.expiresAt;
    return a;
}

}  // namespace

struct PreviewManager::ShareResult {
    std::optional<Artifact> artifact;
    std::exception_ptr failure;
};

PreviewManager::PreviewManager(const asio::any_io_executor& executor, Options options)
    : Actor(executor), executor_(executor), options_(std::move(options)) {
    if (!options_.clock) throw std::invalid_argument("the preview manager needs a clock");
}

std::shared_ptr<PreviewManager> PreviewManager::make(const asio::any_io_executor& executor, Options options) {
    return std::make_shared<PreviewManager>(executor, std::move(options));
}

asio::awaitable<Artifact> PreviewManager::share(std::string taskId, PreviewOrigin origin, std::optional<std::string> title) {
    return onActor(shareHere(std::move(taskId), std::move(origin), std::move(title)));
}

asio::awaitable<Artifact> PreviewManager::shareHere(std::string taskId, PreviewOrigin origin,
                                                    std::optional<std::string> title) {
    if (shuttingDown_) throw PreviewError(shuttingDownText);
    const std::string key = RandomID::uuid();
    auto result = std::make_shared<ShareResult>();
    auto task = PreviewTask::spawn(strand(), "preview.share",
                                   runShare(weak_from_this(), std::move(taskId), std::move(origin), std::move(title), result));
    inFlight_[key] = task;
    co_await task.join();
    inFlight_.erase(key);
    if (result->artifact) co_return std::move(*result->artifact);
    std::rethrow_exception(result->failure ? result->failure : cancellation());
}

asio::awaitable<void> PreviewManager::runShare(std::weak_ptr<PreviewManager> weak, std::string taskId, PreviewOrigin origin,
                                               std::optional<std::string> title, std::shared_ptr<ShareResult> result) {
    auto self = weak.lock();
    if (!self) co_return;
    try {
        result->artifact = co_await self->startPreview(std::move(taskId), std::move(origin), std::move(title));
    } catch (...) {
        result->failure = std::current_exception();
    }
}

std::size_t PreviewManager::countedEntries(const std::string& taskId, const PreviewTarget& target) const {
    std::size_t n = 0;
    for (const auto& [id, entry] : entries_) {
        // An earlier preview of the same task and target is replaced once the new one stands.
        if (entry.info.taskId == taskId && entry.target == target) continue;
        if (isCounted(entry.target)) ++n;
    }
    return n;
}

asio::awaitable<Artifact> PreviewManager::startPreview(std::string taskId, PreviewOrigin origin,
                                                       std::optional<std::string> title) {
    // Cancellation is checked where the share can give up; the clean-up below must still run.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto [serve, target] = PreviewShareRules::resolveOrigin(origin);
    const auto* command = std::get_if<PreviewOrigin::Command>(&serve.value);

    // A managed command needs its port free: the earlier preview of the same task and port (and its
    // server) goes before the launch rather than after.
    if (command) co_await replaceEarlier(taskId, target, {}, false);

    const bool counted = isCounted(target);
    if (counted && countedEntries(taskId, target) + reservations_ >= options_.maxActive)
        throw PreviewError("同时分享的预览已达上限（" + std::to_string(options_.maxActive) + " 个），请先停止一个");
    if (counted) ++reservations_;

    std::shared_ptr<DevServerHandle> devServer;  // held by this share until an entry owns it
    std::exception_ptr failure;
    std::optional<Artifact> artifact;
    std::optional<std::string> createdId;
    bool deleteCreated = false;
    try {
        auto credentials = co_await options_.credentials();
        if (!credentials) throw PreviewError("尚未配对手机，无法分享预览");
        if (command)
            devServer = co_await options_.devServers->launch(command->command, command->cwd, command->port, command->path);
        if (co_await isCancelled()) std::rethrow_exception(cancellation());
        if (shuttingDown_) throw PreviewError(shuttingDownText);

        const std::string shownTitle = PreviewShareRules::previewTitle(title, serve);
        auto creation = createOnRelay(options_.api, shownTitle, *credentials);
        const PreviewCreateResponse created = co_await std::move(creation);
        createdId = created.previewId;

        auto expiresAt = parseExpiry(created.expiresAt);
        if (!expiresAt) {
            deleteCreated = true;
            throw PreviewError("Relay 返回的过期时间无法解析：" + created.expiresAt);
        }
        if (co_await isCancelled()) {
            deleteCreated = true;
            std::rethrow_exception(cancellation());
        }
        if (shuttingDown_) {
            deleteCreated = true;
            throw PreviewError(shuttingDownText);
        }

        const auto createdAt = options_.clock->now();
        auto tunnel = makeTunnel(created.previewId, serve, *expiresAt);
        ActivePreview record{created.previewId, taskId, shownTitle, serve, *expiresAt, false};
        auto expiry = scheduleExpiry(created.previewId, *expiresAt);
        entries_.insert_or_assign(created.previewId,
                                  Entry{record, target, createdAt, tunnel, std::exchange(devServer, nullptr), expiry});
        tunnel->start();
        log().info("开始分享预览 ", logPublic(created.previewId));

        auto settled = co_await tunnel->waitUntilSettled(options_.connectWaitTimeout);
        if (settled.isEnded()) {
            co_await stopPreview(created.previewId, settled.reason == PreviewTunnel::EndReason::expired);
            throw PreviewError(PreviewShareRules::endReasonMessage(settled.reason));
        }

        // The new preview stands: earlier ones of the same task and target end now, and a plain
        // port takes over the dev server an earlier managed command of that port runs.
        co_await replaceEarlier(taskId, target, created.previewId, std::holds_alternative<PreviewOrigin::Port>(serve.value));

        artifact = previewArtifact(created, shownTitle, createdAt, serve);
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure && deleteCreated && createdId) co_await deleteOnRelay(*createdId, true);
    if (devServer) co_await stopDevServer(std::exchange(devServer, nullptr));
    if (counted) --reservations_;
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*artifact);
}

asio::awaitable<void> PreviewManager::replaceEarlier(std::string taskId, PreviewTarget target, std::string keep, bool adopt) {
    std::vector<std::string> keys;
    for (const auto& [id, entry] : entries_)
        if (id != keep && entry.info.taskId == taskId && entry.target == target) keys.push_back(id);
    for (const auto& key : keys) {
        auto it = entries_.find(key);
        if (it == entries_.end()) continue;
        if (adopt && it->second.devServer) {
            auto kept = entries_.find(keep);
            if (kept != entries_.end() && !kept->second.devServer) {
                kept->second.devServer = std::exchange(it->second.devServer, nullptr);
            }
        }
        co_await stopPreview(key, true);
    }
}

std::shared_ptr<PreviewTunnel> PreviewManager::makeTunnel(const std::string& previewId, const PreviewOrigin& serve,
                                                          std::chrono::system_clock::time_point expiresAt) {
    PreviewHandlerFactory factory;
    auto executor = executor_;
    if (auto port = serve.servedPort()) {
        factory = [executor, p = *port](std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
            return LocalHTTPForwarder::make(executor, p, std::move(sink));
        };
    } else if (const auto* d = std::get_if<PreviewOrigin::Directory>(&serve.value)) {
        factory = [executor,
                   folder = d->path](std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
            return StaticDirectoryOrigin::make(executor, folder, std::move(sink));
        };
    } else {
        factory = std::get<InProcessOrigin>(serve.value).makeHandler;
    }
    std::weak_ptr<PreviewManager> weak = weak_from_this();
    auto endpoint = [weak, previewId]() { return tunnelEndpoint(weak, previewId); };
    auto observer = [weak, previewId, executor](PreviewTunnel::State state) {
        if (!state.isEnded()) return;
        PreviewTask::spawn(executor, "preview.tunnel-ended", tunnelEndedDetached(weak, previewId));
    };
    return PreviewTunnel::make(executor_, previewId, expiresAt, std::move(endpoint), options_.transport, *options_.clock,
                               options_.tunnelConfiguration, std::move(factory), std::move(observer));
}

asio::awaitable<std::optional<PreviewTunnelEndpoint>> PreviewManager::tunnelEndpoint(std::weak_ptr<PreviewManager> weak,
                                                                                     std::string previewId) {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    auto credentials = co_await self->options_.credentials();
    if (!credentials) co_return std::nullopt;
    co_return self->options_.api->tunnelEndpoint(previewId, *credentials);
}

PreviewTask PreviewManager::scheduleExpiry(const std::string& previewId, std::chrono::system_clock::time_point expiresAt) {
    const auto delay = std::chrono::duration_cast<Clock::Duration>(expiresAt - options_.clock->now());
    return PreviewTask::spawn(executor_, "preview.expiry", expiryTimer(weak_from_this(), options_.clock, previewId, delay));
}

// Not a delayed call (callLater): the expiry is logged also when the manager went away meanwhile,
// and a delayed call runs nothing then.
asio::awaitable<void> PreviewManager::expiryTimer(std::weak_ptr<PreviewManager> weak, Clock* clock, std::string previewId,
                                                  Clock::Duration delay) {
    co_await clock->sleepFor(delay);
    log().info("预览到期 ", logPublic(previewId));
    // The stop runs as a task of its own: it cancels this timer.
    if (auto self = weak.lock())
        PreviewTask::spawn(self->executor_, "preview.expire", stopDetached(weak, std::move(previewId), true));
}

asio::awaitable<void> PreviewManager::stopDetached(std::weak_ptr<PreviewManager> weak, std::string previewId,
                                                   bool deleteOnRelay) {
    if (auto self = weak.lock()) co_await self->onActor(self->stopPreview(std::move(previewId), deleteOnRelay));
}

asio::awaitable<void> PreviewManager::tunnelEndedDetached(std::weak_ptr<PreviewManager> weak, std::string previewId) {
    if (auto self = weak.lock()) co_await self->onActor(self->tunnelEnded(std::move(previewId)));
}

asio::awaitable<void> PreviewManager::tunnelEnded(std::string previewId) {
    auto it = entries_.find(previewId);
    if (it == entries_.end()) co_return;
    const auto state = it->second.tunnel->state();
    if (!state.isEnded()) co_return;
    log().info("预览隧道结束 ", logPublic(previewId), "：", logPublic(PreviewTunnel::name(state.reason)));
    co_await stopPreview(previewId, state.reason == PreviewTunnel::EndReason::expired);
}

asio::awaitable<void> PreviewManager::stopDevServer(std::shared_ptr<DevServerHandle> server) {
    if (server) co_await server->stop();
}

asio::awaitable<void> PreviewManager::stopPreview(std::string previewId, bool deleteOnRelay) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto it = entries_.find(previewId);
    if (it == entries_.end()) co_return;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    entry.expiry.cancel();
    co_await entry.tunnel->stop();
    auto relay = PreviewTask::spawn(strand(), "preview.delete", this->deleteOnRelay(previewId, deleteOnRelay));
    auto server = PreviewTask::spawn(executor_, "preview.devserver-stop", stopDevServer(std::move(entry.devServer)));
    co_await relay.join();
    co_await server.join();
    log().info("停止分享预览 ", logPublic(previewId));
    if (options_.onEnded) options_.onEnded(entry.info.taskId, previewId, entry.info.origin);
}

asio::awaitable<void> PreviewManager::deleteOnRelay(std::string previewId, bool enabled) {
    if (!enabled) co_return;
    auto credentials = co_await options_.credentials();
    if (!credentials) co_return;
    std::exception_ptr failure;
    try {
        co_await options_.api->remove(previewId, *credentials);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) log().error("删除预览失败 ", logPublic(previewId), "：", logPublic(describeException(failure)));
}

asio::awaitable<void> PreviewManager::stop(std::string previewId) { return onActor(stopPreview(std::move(previewId), true)); }

asio::awaitable<std::vector<ActivePreview>> PreviewManager::activePreviews() {
    return onActor([](PreviewManager* self) -> asio::awaitable<std::vector<ActivePreview>> {
        const auto now = self->options_.clock->now();
        std::vector<const Entry*> ordered;
        for (const auto& [id, entry] : self->entries_) ordered.push_back(&entry);
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const Entry* a, const Entry* b) { return a->createdAt > b->createdAt; });
        std::vector<ActivePreview> out;
        for (const auto* entry : ordered) {
            if (entry->info.expiresAt <= now) continue;
            ActivePreview copy = entry->info;
            copy.connected = entry->tunnel->isConnected();
            out.push_back(std::move(copy));
        }
        co_return out;
    }(this));
}

asio::awaitable<void> PreviewManager::stopAll() { return onActor(stopAllHere()); }

asio::awaitable<void> PreviewManager::stopAllHere() {
    co_await asio::this_coro::throw_if_cancelled(false);
    shuttingDown_ = true;
    auto inFlight = inFlight_;
    for (auto& [key, task] : inFlight) task.cancel();
    for (auto& [key, task] : inFlight) co_await task.join();
    // A stop may remove its entry before the next one starts: walk a copy of the ids.
    std::vector<std::string> ids;
    for (const auto& [id, entry] : entries_) ids.push_back(id);
    std::vector<PreviewTask> stops;
    for (auto& id : ids) stops.push_back(PreviewTask::spawn(strand(), "preview.stop-all", stopPreview(std::move(id), true)));
    for (auto& task : stops) co_await task.join();
}

}  // namespace wendro
