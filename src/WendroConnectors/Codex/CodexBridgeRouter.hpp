#pragma once

// The decisions of the Codex desktop bridge between its three parties: the desktop app, the
// shared app-server and this host's daemon. For each incoming JSON-RPC message it rewrites
// request ids so that two clients can share one server, keeps the approvals both may answer
// and the turns a newly connected daemon must hear of, and says where each message goes. It
// does no input or output; its owner serialises every call.

#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace wendro {

class CodexBridgeRouter {
public:
    static constexpr std::size_t maxOutstanding = 1024;
    static constexpr std::size_t maxServerRequests = 128;
    // What the daemon may ask of the shared app-server.
    static constexpr std::array<std::string_view, 9> agentMethods = {
        "thread/start", "thread/resume",  "thread/read",    "thread/loaded/list", "turn/start",
        "turn/steer",   "turn/interrupt", "thread/archive", "thread/delete",
    };
    // Server requests that both clients see and either may answer.
    static constexpr std::array<std::string_view, 4> approvalMethods = {
        "item/commandExecution/requestApproval",
        "item/fileChange/requestApproval",
        "item/permissions/requestApproval",
        "item/tool/requestUserInput",
    };

    struct Delivery {
        enum class To { upstream, desktop, agent };
        To to = To::upstream;
        JSONValue message;
        std::string session;  // for `agent`
        bool operator==(const Delivery&) const = default;

        static Delivery upstream(JSONValue m) { return {To::upstream, std::move(m), {}}; }
        static Delivery desktop(JSONValue m) { return {To::desktop, std::move(m), {}}; }
        static Delivery agent(std::string s, JSONValue m) { return {To::agent, std::move(m), std::move(s)}; }
    };

    enum class Failure { notReady, staleSession, forbiddenMethod, unknownApproval, tooManyRequests };

    std::vector<Delivery> routeFromDesktop(const JSONValue& message);
    std::vector<Delivery> routeFromUpstream(const JSONValue& message);
    std::variant<std::vector<Delivery>, Failure> routeFromAgent(const JSONValue& message, const std::string& session);
    // Makes `session` the daemon's, forgetting an earlier session's requests; the replay is the
    // last "turn/started" of each running turn (by thread id), then the pending approvals.
    std::vector<JSONValue> connectAgent(std::string session);
    // The daemon is gone (its queue overflowed): no session, its requests forgotten.
    void disconnectAgent();

    const std::optional<JSONValue>& initializeResult() const { return initializeResult_; }
    const std::optional<std::string>& agentSession() const { return agentSession_; }
    std::size_t outstandingCount() const { return outbound_.size(); }

    // {"method":"serverRequest/resolved","params":{"requestId":id,"threadId":thread or ""}}.
    static JSONValue resolved(const JSONValue& requestId, const std::optional<std::string>& threadId);
    // The message with its "id" set (an object of "id" alone when it is no object).
    static JSONValue withID(const JSONValue& message, JSONValue id);

private:
    struct Origin {
        std::optional<std::string> session;  // none: the desktop
        JSONValue originalID;
        std::string method;
    };
    struct ServerRequest {
        std::string method;
        std::optional<std::string> threadId;
        std::optional<std::string> turnId;
        JSONValue message;
    };

    JSONValue nextRewrittenID();
    std::optional<ServerRequest> takeServerRequest(const JSONValue& id);
    void forgetAgentRequests();

    // No correlator: nobody here waits for these answers; each goes back to the client that asked.
    std::int64_t nextID_ = 1;
    std::unordered_map<JSONValue, Origin> outbound_;
    std::unordered_map<JSONValue, ServerRequest> serverRequests_;
    std::deque<JSONValue> serverRequestOrder_;
    std::map<std::string, JSONValue> activeTurns_;
    std::optional<JSONValue> initializeResult_;
    std::optional<std::string> agentSession_;
};

}  // namespace wendro
