#include "WendroConnectors/Claude/ClaudeApprovals.hpp"

namespace wendro {

void ClaudeApprovals::hold(const std::string& key, ClaudePendingHold hold, std::optional<ClaudeQuestionHold> question) {
    holds_.insert_or_assign(key, std::move(hold));
    if (question) questionHolds_.insert_or_assign(key, std::move(*question));
}

const ClaudePendingHold* ClaudeApprovals::findHold(const std::string& key) const {
    auto found = holds_.find(key);
    return found == holds_.end() ? nullptr : &found->second;
}

std::optional<ClaudePendingHold> ClaudeApprovals::takeHold(const std::string& key) {
    auto found = holds_.find(key);
    if (found == holds_.end()) return std::nullopt;
    ClaudePendingHold hold = std::move(found->second);
    holds_.erase(found);
    return hold;
}

void ClaudeApprovals::forget(const std::string& key) {
    holds_.erase(key);
    questionHolds_.erase(key);
}

std::optional<std::string> ClaudeApprovals::controlRequestKey(const std::shared_ptr<ClaudeControlChannel>& channel,
                                                              const std::string& requestID) const {
    for (const auto& [key, hold] : holds_) {
        auto* control = std::get_if<ClaudePendingHold::Control>(&hold.channel);
        if (control && control->channel == channel && control->requestID == requestID) return key;
    }
    return std::nullopt;
}

bool ClaudeApprovals::heldOnControlOf(const std::string& key, const std::string& sessionID) const {
    auto hold = holds_.find(key);
    auto channel = controls_.find(sessionID);
    if (hold == holds_.end() || channel == controls_.end()) return false;
    auto* control = std::get_if<ClaudePendingHold::Control>(&hold->second.channel);
    return control && control->channel == channel->second;
}

void ClaudeApprovals::forgetChannel(const std::shared_ptr<ClaudeControlChannel>& channel) {
    for (auto it = holds_.begin(); it != holds_.end();) {
        auto* control = std::get_if<ClaudePendingHold::Control>(&it->second.channel);
        if (control && control->channel == channel) {
            questionHolds_.erase(it->first);
            it = holds_.erase(it);
        } else {
            ++it;
        }
    }
}

void ClaudeApprovals::answerHold(const ClaudePendingHold& hold, const ClaudePermissionDecision& controlAnswer) {
    if (auto* hook = std::get_if<ClaudePendingHold::Hook>(&hold.channel)) {
        hook->hold->resolve(LocalHookServer::Response::noContent());
    } else {
        const auto& control = std::get<ClaudePendingHold::Control>(hold.channel);
        control.channel->send(ClaudeControlOutput::permissionResponse(control.requestID, controlAnswer, control.input));
    }
}

const ClaudeQuestionHold* ClaudeApprovals::question(const std::string& key) const {
    auto found = questionHolds_.find(key);
    return found == questionHolds_.end() ? nullptr : &found->second;
}

std::optional<std::pair<std::string, ClaudeQuestionHold>> ClaudeApprovals::questionOf(const std::string& sessionID) const {
    for (const auto& [key, hold] : questionHolds_)
        if (hold.sessionID == sessionID) return std::pair{key, hold};
    return std::nullopt;
}

void ClaudeApprovals::setControl(const std::string& sessionID, std::shared_ptr<ClaudeControlChannel> channel) {
    controls_[sessionID] = std::move(channel);
}

void ClaudeApprovals::dropControl(const std::string& sessionID, const std::shared_ptr<ClaudeControlChannel>& channel) {
    if (auto found = controls_.find(sessionID); found != controls_.end() && found->second == channel) controls_.erase(found);
}

void ClaudeApprovals::rememberLateRequest(ClaudeLateRequest late, const std::string& key) {
    lateRequests_.insert_or_assign(key, std::move(late));
    while (lateRequests_.size() > maxLateRequests) {
        auto oldest = lateRequests_.begin();
        for (auto it = lateRequests_.begin(); it != lateRequests_.end(); ++it)
            if (it->second.since < oldest->second.since) oldest = it;
        lateRequests_.erase(oldest);
    }
}

const ClaudeLateRequest* ClaudeApprovals::lateRequest(const std::string& key) const {
    auto found = lateRequests_.find(key);
    return found == lateRequests_.end() ? nullptr : &found->second;
}

void ClaudeApprovals::answerAllAndClose(const ClaudePermissionDecision& answer) {
    for (const auto& [key, hold] : holds_) answerHold(hold, answer);
    holds_.clear();
    for (const auto& [id, channel] : controls_) channel->close();
    controls_.clear();
    questionHolds_.clear();
}

}  // namespace wendro
