#include "WendroAgentCore/Workspace/WorkspaceTunnelHandler.hpp"

#include "WendroProtocol/URL.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace wendro {

namespace {

PreviewHeaders replyHeaders(std::string_view contentType) {
    return {{"content-type", std::string(contentType)}, {"cache-control", "no-store"}, {"x-content-type-options", "nosniff"}};
}

asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

std::string upperCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

asio::awaitable<void> deliverWorkspaceReply(WorkspaceHTTPResponse reply, std::int64_t id,
                                            std::shared_ptr<PreviewFrameSink> sink) {
    try {
        if (co_await isCancelled()) co_return;
        if (auto* json = std::get_if<WorkspaceHTTPResponse::JSON>(&reply.value)) {
            if (!co_await sink->send(PreviewTunnelFrame::response(id, 200, replyHeaders("application/json")))) co_return;
            if (!co_await sink->sendData(id, json->body)) co_return;
            co_await sink->send(PreviewTunnelFrame::end(id));
            co_return;
        }
        if (auto* text = std::get_if<WorkspaceHTTPResponse::Text>(&reply.value)) {
            if (!co_await sink->send(PreviewTunnelFrame::response(id, text->status, replyHeaders("text/plain; charset=utf-8"))))
                co_return;
            if (!co_await sink->sendData(id, text->message)) co_return;
            co_await sink->send(PreviewTunnelFrame::end(id));
            co_return;
        }
        auto& stream = std::get<WorkspaceHTTPResponse::Stream>(reply.value);
        if (!co_await sink->send(PreviewTunnelFrame::response(id, 200, replyHeaders("application/octet-stream")))) co_return;
        struct State {
            std::mutex mutex;
            bool cancelled = false;
            bool failed = false;
        };
        auto state = std::make_shared<State>();
        auto slot = (co_await asio::this_coro::cancellation_state).slot();
        if (slot.is_connected())
            slot.assign([state](asio::cancellation_type) {
                std::lock_guard lock(state->mutex);
                state->cancelled = true;
            });
        auto writer = [state, sink, id](SharedBytes bytes) -> asio::awaitable<bool> {
            {
                std::lock_guard lock(state->mutex);
                if (state->cancelled || state->failed) co_return false;
            }
            if (!co_await sink->sendSharedData(id, std::move(bytes))) {
                std::lock_guard lock(state->mutex);
                state->failed = true;
                co_return false;
            }
            co_return true;
        };
        bool threw = false;
        try {
            co_await stream.producer(writer);
        } catch (...) {
            threw = true;
        }
        if (slot.is_connected()) slot.clear();
        if (co_await isCancelled()) co_return;
        {
            std::lock_guard lock(state->mutex);
            if (state->cancelled || state->failed) co_return;
        }
        if (threw) co_await sink->send(PreviewTunnelFrame::error(id, "workspace stream failed"));
        else co_await sink->send(PreviewTunnelFrame::end(id));
    } catch (...) {
        // A delivery never fails its caller.
    }
}

std::pair<std::string, std::map<std::string, std::string>> WorkspaceTunnelHandler::splitTarget(std::string_view target) {
    const auto question = target.find('?');
    std::string path(target.substr(0, question));
    if (path.empty()) path = "/";
    std::map<std::string, std::string> query;
    if (question != std::string_view::npos) {
        if (auto items = URL::queryItems(target.substr(question + 1)))
            for (auto& [name, value] : *items) query[name] = value;
    }
    return {std::move(path), std::move(query)};
}

std::shared_ptr<WorkspaceTunnelHandler> WorkspaceTunnelHandler::make(const asio::any_io_executor& executor,
                                                                     std::shared_ptr<PreviewFrameSink> sink,
                                                                     WorkspaceEndpoints routes, Clock& clock) {
    return std::shared_ptr<WorkspaceTunnelHandler>(
        new WorkspaceTunnelHandler(executor, std::move(sink), std::move(routes), clock));
}

WorkspaceTunnelHandler::WorkspaceTunnelHandler(const asio::any_io_executor& executor, std::shared_ptr<PreviewFrameSink> sink,
                                               WorkspaceEndpoints routes, Clock& clock)
    : Actor(executor), executor_(executor), sink_(std::move(sink)),
      routes_(std::make_shared<const WorkspaceEndpoints>(std::move(routes))), clock_(clock) {}

asio::awaitable<void> WorkspaceTunnelHandler::handle(PreviewTunnelFrame frame) {
    auto body = [](std::shared_ptr<WorkspaceTunnelHandler> self, PreviewTunnelFrame f) -> asio::awaitable<void> {
        co_await self->handleHere(std::move(f));
    };
    co_await onActor(body(shared_from_this(), std::move(frame)));
}

std::size_t WorkspaceTunnelHandler::pendingBytes() const {
    std::size_t total = 0;
    for (const auto& [id, pending] : pending_) total += pending.request.body.size();
    return total;
}

void WorkspaceTunnelHandler::dropIdlePending() {
    const auto cutoff = clock_.steadyNow() - pendingIdle;
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.lastActive < cutoff; });
}

asio::awaitable<void> WorkspaceTunnelHandler::handleHere(PreviewTunnelFrame frame) {
    if (isShutDown_) co_return;
    dropIdlePending();
    using Kind = PreviewTunnelFrame::Kind;
    const std::int64_t id = frame.id;
    switch (frame.kind) {
    case Kind::request: {
        auto [path, query] = splitTarget(frame.path);
        std::string method = upperCased(std::move(frame.method));
        if (!routes_->handles(method, path)) {
            respond(id, WorkspaceHTTPResponse::text(404, "not found"));
            co_return;
        }
        if (!pending_.contains(id) && pending_.size() >= maxPending) {
            respond(id, WorkspaceHTTPResponse::text(503, "busy"));
            co_return;
        }
        const bool startsNow = method == "GET" || method == "HEAD";
        pending_[id] = Pending{WorkspaceHTTPRequest{std::move(method), std::move(path), std::move(query), {}},
                               clock_.steadyNow()};
        if (startsNow) startRequest(id);
        co_return;
    }
    case Kind::data: {
        auto found = pending_.find(id);
        if (found == pending_.end()) co_return;
        auto& body = found->second.request.body;
        if (body.size() + frame.payload.size() > maxBodyBytes || pendingBytes() + frame.payload.size() > maxPendingBytes) {
            pending_.erase(found);
            respond(id, WorkspaceHTTPResponse::text(413, "request body too large"));
            co_return;
        }
        body += frame.payload;
        found->second.lastActive = clock_.steadyNow();
        co_return;
    }
    case Kind::end:
        if (pending_.contains(id)) startRequest(id);
        co_return;
    case Kind::abort: {
        if (pending_.erase(id) > 0) co_return;
        if (auto found = running_.find(id); found != running_.end()) {
            found->second.task.cancel();
            running_.erase(found);
        }
        co_return;
    }
    case Kind::webSocketOpen: openSocket(id, frame.path); co_return;
    case Kind::webSocketMessage:
        if (auto found = sockets_.find(id); found != sockets_.end())
            found->second->received(Bytes(frame.payload.begin(), frame.payload.end()), frame.text);
        co_return;
    case Kind::webSocketClose:
        if (auto found = sockets_.find(id); found != sockets_.end()) {
            auto handler = std::move(found->second);
            sockets_.erase(found);
            handler->closed();
        }
        co_return;
    case Kind::response:
    case Kind::error:
    case Kind::webSocketAccept: co_return;
    }
}

void WorkspaceTunnelHandler::startRequest(std::int64_t id) {
    auto found = pending_.find(id);
    if (found == pending_.end()) return;
    WorkspaceHTTPRequest request = std::move(found->second.request);
    pending_.erase(found);
    if (auto running = running_.find(id); running != running_.end()) {
        running->second.task.cancel();
        running_.erase(running);
    }
    const std::uint64_t token = ++nextToken_;
    auto answer = [](std::shared_ptr<const WorkspaceEndpoints> routes, std::shared_ptr<PreviewFrameSink> sink,
                     std::int64_t requestId, std::uint64_t t, WorkspaceHTTPRequest r,
                     std::weak_ptr<WorkspaceTunnelHandler> weak) -> asio::awaitable<void> {
        WorkspaceHTTPResponse response = co_await routes->handle(std::move(r));
        co_await deliverWorkspaceReply(std::move(response), requestId, sink);
        if (auto self = weak.lock()) self->postToActor([self, requestId, t] { self->finished(requestId, t); });
    };
    running_[id] = Run{token, spawnTask(executor_, "workspace.request",
                                        answer(routes_, sink_, id, token, std::move(request), weak_from_this()))};
}

void WorkspaceTunnelHandler::finished(std::int64_t id, std::uint64_t token) {
    if (auto found = running_.find(id); found != running_.end() && found->second.token == token) running_.erase(found);
}

void WorkspaceTunnelHandler::respond(std::int64_t id, WorkspaceHTTPResponse response) {
    spawnTask(executor_, "workspace.reply", deliverWorkspaceReply(std::move(response), id, sink_));
}

void WorkspaceTunnelHandler::openSocket(std::int64_t id, const std::string& target) {
    auto [path, query] = splitTarget(target);
    auto sink = sink_;
    auto sendClose = [sink, id](int code, std::optional<std::string> reason) -> asio::awaitable<bool> {
        co_return co_await sink->send(PreviewTunnelFrame::webSocketClose(id, code, std::move(reason)));
    };
    if (!routes_->isSocketPath(path)) {
        spawnTask(executor_, "workspace.socketRefusal",
                  [](decltype(sendClose) close) -> asio::awaitable<void> { co_await close(1011, "not supported"); }(sendClose));
        return;
    }
    std::weak_ptr<WorkspaceTunnelHandler> weak = weak_from_this();
    auto socket = std::make_shared<WorkspaceSocket>(
        id,
        WorkspaceSocket::Frames{[sink, id](Bytes message) -> asio::awaitable<bool> {
                                    co_return co_await sink->send(PreviewTunnelFrame::webSocketMessage(
                                        id, false, std::string(message.begin(), message.end())));
                                },
                                sendClose},
        [weak, id] {
            if (auto self = weak.lock()) self->postToActor([self, id] { self->sockets_.erase(id); });
        });
    auto handler = routes_->openSocket(path, query, socket, executor_);
    if (!handler) {
        socket->markClosed();
        spawnTask(executor_, "workspace.socketRefusal",
                  [](decltype(sendClose) close) -> asio::awaitable<void> { co_await close(1011, "unavailable"); }(sendClose));
        return;
    }
    if (auto earlier = sockets_.find(id); earlier != sockets_.end()) {
        auto old = std::move(earlier->second);
        sockets_.erase(earlier);
        old->closed();
    }
    sockets_[id] = handler;
    auto accept = [](std::shared_ptr<PreviewFrameSink> s, std::int64_t socketId, std::shared_ptr<WorkspaceSocketHandler> h,
                     std::weak_ptr<WorkspaceTunnelHandler> w) -> asio::awaitable<void> {
        if (co_await s->send(PreviewTunnelFrame::webSocketAccept(socketId, std::nullopt))) {
            h->opened();
            co_return;
        }
        h->closed();
        if (auto self = w.lock())
            self->postToActor([self, socketId, h] {
                if (auto found = self->sockets_.find(socketId); found != self->sockets_.end() && found->second == h)
                    self->sockets_.erase(found);
            });
    };
    spawnTask(executor_, "workspace.socketAccept", accept(sink_, id, handler, weak));
}

asio::awaitable<void> WorkspaceTunnelHandler::shutdown() {
    auto body = [](std::shared_ptr<WorkspaceTunnelHandler> self) -> asio::awaitable<void> {
        self->isShutDown_ = true;
        self->pending_.clear();
        for (auto& [id, run] : self->running_) run.task.cancel();
        self->running_.clear();
        auto sockets = std::move(self->sockets_);
        self->sockets_.clear();
        for (auto& [id, handler] : sockets) handler->closed();
        co_return;
    };
    co_await onActor(body(shared_from_this()));
}

}  // namespace wendro
