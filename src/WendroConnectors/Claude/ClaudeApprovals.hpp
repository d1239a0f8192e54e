#pragma once

// The Claude connector's requests waiting for the phone's answer: the holds (a hook held open or a
// control request of a phone turn), which of them are questions, the control channel of each
// running phone turn, and the requests whose hold is gone but which the phone may still answer.
// Touched only on the connector's strand.

#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroConnectors/Claude/ClaudeControl.hpp"
#include "WendroConnectors/Claude/ClaudeHookEvent.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace wendro {

struct ClaudePendingHold {
    struct Hook {
        std::shared_ptr<LocalHookServer::Hold> hold;
    };
    struct Control {
        std::shared_ptr<ClaudeControlChannel> channel;
        std::string requestID;
        std::string input;
    };
    std::variant<Hook, Control> channel;
    std::string token;      // a timer acts only on the hold whose token it knows
    std::string sessionID;  // only an answer for this session's task is taken
};

struct ClaudeQuestionHold {
    std::string sessionID;
    ClaudeAskedQuestions asked;
};

class ClaudeApprovals {
public:
    static constexpr std::size_t maxLateRequests = 64;

    // --- holds, by request key ---
    void hold(const std::string& key, ClaudePendingHold hold, std::optional<ClaudeQuestionHold> question);
    const ClaudePendingHold* findHold(const std::string& key) const;
    // The hold under `key`, taken out (its question stays).
    std::optional<ClaudePendingHold> takeHold(const std::string& key);
    // The hold and its question both go.
    void forget(const std::string& key);
    // The key of the hold of a control request on `channel`.
    std::optional<std::string> controlRequestKey(const std::shared_ptr<ClaudeControlChannel>& channel,
                                                 const std::string& requestID) const;
    // Whether the hold under `key` is a control request on the channel of session `sessionID`.
    bool heldOnControlOf(const std::string& key, const std::string& sessionID) const;
    // The holds of control requests on `channel`, with their questions: claude can no longer read a reply.
    void forgetChannel(const std::shared_ptr<ClaudeControlChannel>& channel);
    // Hook holds complete with no decision; control requests get `controlAnswer`.
    static void answerHold(const ClaudePendingHold& hold, const ClaudePermissionDecision& controlAnswer);

    // --- questions ---
    const ClaudeQuestionHold* question(const std::string& key) const;
    // The first held question of a session, with its key.
    std::optional<std::pair<std::string, ClaudeQuestionHold>> questionOf(const std::string& sessionID) const;
    void forgetQuestion(const std::string& key) { questionHolds_.erase(key); }

    // --- control channels, by session id ---
    void setControl(const std::string& sessionID, std::shared_ptr<ClaudeControlChannel> channel);
    // Forgets the session's channel when it is still `channel`.
    void dropControl(const std::string& sessionID, const std::shared_ptr<ClaudeControlChannel>& channel);

    // --- late requests, at most maxLateRequests (the oldest goes first) ---
    void rememberLateRequest(ClaudeLateRequest late, const std::string& key);
    const ClaudeLateRequest* lateRequest(const std::string& key) const;
    void forgetLateRequest(const std::string& key) { lateRequests_.erase(key); }

    // At the connector's end: every hold answered with `answer` and forgotten with the questions;
    // the control channels closed and forgotten. Late requests stay.
    void answerAllAndClose(const ClaudePermissionDecision& answer);

private:
    std::map<std::string, ClaudePendingHold> holds_;
    std::map<std::string, std::shared_ptr<ClaudeControlChannel>> controls_;
    std::map<std::string, ClaudeQuestionHold> questionHolds_;
    std::map<std::string, ClaudeLateRequest> lateRequests_;
};

}  // namespace wendro
