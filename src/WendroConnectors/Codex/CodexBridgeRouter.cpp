#include "WendroConnectors/Codex/CodexBridgeRouter.hpp"

#include <algorithm>

namespace wendro {

namespace {

bool has(const JSONValue& message, std::string_view key) { return message.objectValue() && message[key]; }

const std::string* methodOf(const JSONValue& message) {
    const JSONValue* method = message.objectValue() ? message["method"] : nullptr;
    return method ? method->stringValue() : nullptr;
}

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& set, std::string_view method) {
    return std::find(set.begin(), set.end(), method) != set.end();
}

std::optional<std::string> paramText(const JSONValue& message, std::initializer_list<std::string_view> path) {
    std::vector<std::string_view> keys{"params"};
    keys.insert(keys.end(), path.begin(), path.end());
    const JSONValue* value = message.valueAtPath(std::span<const std::string_view>(keys.data(), keys.size()));
    const std::string* text = value ? value->stringValue() : nullptr;
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

JSONValue CodexBridgeRouter::withID(const JSONValue& message, JSONValue id) {
    JSONValue::Object object = message.objectValue() ? *message.objectValue() : JSONValue::Object{};
    object.insert_or_assign("id", std::move(id));
    return JSONValue(std::move(object));
}

JSONValue CodexBridgeRouter::resolved(const JSONValue& requestId, const std::optional<std::string>& threadId) {
    return JSONValue::object({{"method", "serverRequest/resolved"},
                              {"params", JSONValue::object({{"requestId", requestId}, {"threadId", threadId.value_or("")}})}});
}

JSONValue CodexBridgeRouter::nextRewrittenID() { return JSONValue("wendro-" + std::to_string(nextID_++)); }

std::optional<CodexBridgeRouter::ServerRequest> CodexBridgeRouter::takeServerRequest(const JSONValue& id) {
    auto found = serverRequests_.find(id);
    if (found == serverRequests_.end()) return std::nullopt;
    ServerRequest request = std::move(found->second);
    serverRequests_.erase(found);
    serverRequestOrder_.erase(std::remove(serverRequestOrder_.begin(), serverRequestOrder_.end(), id),
                              serverRequestOrder_.end());
    return request;
}

void CodexBridgeRouter::forgetAgentRequests() {
    std::erase_if(outbound_, [](const auto& entry) { return entry.second.session.has_value(); });
}

std::vector<CodexBridgeRouter::Delivery> CodexBridgeRouter::routeFromDesktop(const JSONValue& message) {
    const std::string* method = methodOf(message);
    const JSONValue* id = message.objectValue() ? message["id"] : nullptr;
    if (method && !id) return {Delivery::upstream(message)};
    if (method) {
        if (outbound_.size() >= maxOutstanding) {
            return {Delivery::desktop(JSONValue::object(
                {{"id", *id},
                 {"error", JSONValue::object({{"code", -32000}, {"message", "Codex bridge request limit exceeded"}})}}))};
        }
        JSONValue rewritten = nextRewrittenID();
        outbound_[rewritten] = Origin{std::nullopt, *id, *method};
        return {Delivery::upstream(withID(message, rewritten))};
    }
    if (!id) return {};
    auto request = takeServerRequest(*id);
    if (!request) return {};
    std::vector<Delivery> out{Delivery::upstream(message)};
    if (isOneOf(approvalMethods, request->method) && agentSession_)
        out.push_back(Delivery::agent(*agentSession_, resolved(*id, request->threadId)));
    return out;
}

std::variant<std::vector<CodexBridgeRouter::Delivery>, CodexBridgeRouter::Failure> CodexBridgeRouter::routeFromAgent(
    const JSONValue& message, const std::string& session) {
    if (!initializeResult_) return Failure::notReady;
    if (!agentSession_ || *agentSession_ != session) return Failure::staleSession;
    const JSONValue* id = message.objectValue() ? message["id"] : nullptr;
    if (const std::string* method = methodOf(message)) {
        if (!isOneOf(agentMethods, *method) || !id) return Failure::forbiddenMethod;
        if (outbound_.size() >= maxOutstanding) return Failure::tooManyRequests;
        JSONValue rewritten = nextRewrittenID();
        outbound_[rewritten] = Origin{session, *id, *method};
        return std::vector<Delivery>{Delivery::upstream(withID(message, rewritten))};
    }
    if (!id) return Failure::unknownApproval;
    auto pending = serverRequests_.find(*id);
    if (pending == serverRequests_.end() || !isOneOf(approvalMethods, pending->second.method)) return Failure::unknownApproval;
    auto request = takeServerRequest(*id);
    return std::vector<Delivery>{Delivery::upstream(message), Delivery::desktop(resolved(*id, request->threadId))};
}

std::vector<CodexBridgeRouter::Delivery> CodexBridgeRouter::routeFromUpstream(const JSONValue& message) {
    const JSONValue* id = message.objectValue() ? message["id"] : nullptr;
    const bool hasMethod = has(message, "method");
    const std::string* method = methodOf(message);
    if (id && !hasMethod) {
        auto found = outbound_.find(*id);
        if (found == outbound_.end()) return {};
        Origin origin = std::move(found->second);
        outbound_.erase(found);
        JSONValue rewritten = withID(message, origin.originalID);
        if (!origin.session) {
            if (origin.method == "initialize")
                if (const JSONValue* result = message["result"]) initializeResult_ = *result;
            return {Delivery::desktop(std::move(rewritten))};
        }
        if (agentSession_ && *agentSession_ == *origin.session) return {Delivery::agent(*origin.session, std::move(rewritten))};
        return {};
    }
    if (id && method) {
        ServerRequest request{*method, paramText(message, {"threadId"}), paramText(message, {"turnId"}), message};
        if (serverRequests_.contains(*id))
            serverRequestOrder_.erase(std::remove(serverRequestOrder_.begin(), serverRequestOrder_.end(), *id),
                                      serverRequestOrder_.end());
        serverRequests_.insert_or_assign(*id, std::move(request));
        serverRequestOrder_.push_back(*id);
        while (serverRequestOrder_.size() > maxServerRequests) {
            serverRequests_.erase(serverRequestOrder_.front());
            serverRequestOrder_.pop_front();
        }
        std::vector<Delivery> out{Delivery::desktop(message)};
        if (isOneOf(approvalMethods, *method) && agentSession_) out.push_back(Delivery::agent(*agentSession_, message));
        return out;
    }
    if (id) return {Delivery::desktop(message)};
    if (!method) return {Delivery::desktop(message)};

    if (*method == "turn/started") {
        if (auto thread = paramText(message, {"threadId"})) activeTurns_.insert_or_assign(*thread, message);
    } else if (*method == "turn/completed") {
        auto thread = paramText(message, {"threadId"});
        auto turn = paramText(message, {"turn", "id"});
        if (thread) activeTurns_.erase(*thread);
        std::erase_if(serverRequests_, [&](const auto& entry) {
            const ServerRequest& r = entry.second;
            return r.threadId == thread && (!turn || !r.turnId || *r.turnId == *turn);
        });
        std::erase_if(serverRequestOrder_, [&](const JSONValue& pending) { return !serverRequests_.contains(pending); });
    } else if (*method == "serverRequest/resolved") {
        if (const JSONValue* requestId = message.valueAtPath({"params", "requestId"})) takeServerRequest(*requestId);
    }
    std::vector<Delivery> out{Delivery::desktop(message)};
    if (agentSession_) out.push_back(Delivery::agent(*agentSession_, message));
    return out;
}

std::vector<JSONValue> CodexBridgeRouter::connectAgent(std::string session) {
    agentSession_ = std::move(session);
    forgetAgentRequests();
    std::vector<JSONValue> replay;
    for (const auto& [thread, started] : activeTurns_) replay.push_back(started);
    for (const auto& id : serverRequestOrder_) {
        auto found = serverRequests_.find(id);
        if (found != serverRequests_.end() && isOneOf(approvalMethods, found->second.method))
            replay.push_back(found->second.message);
    }
    return replay;
}

void CodexBridgeRouter::disconnectAgent() {
    agentSession_.reset();
    forgetAgentRequests();
}

}  // namespace wendro
