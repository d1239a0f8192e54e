#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/FailureDiagnosis.hpp"

namespace wendro {

// An error of a connector or host service: a complete sentence shown to the user, whether
// it holds user data that log lines withhold, and an optional diagnosis for the phone.
class ConnectorError : public std::exception {
public:
    explicit ConnectorError(std::string message, bool containsPrivateDetail = false,
                            std::optional<FailureDiagnosis> diagnosis = std::nullopt)
        : message_(std::move(message)), containsPrivateDetail_(containsPrivateDetail), diagnosis_(std::move(diagnosis)) {}

    const std::string& message() const noexcept { return message_; }
    bool containsPrivateDetail() const noexcept { return containsPrivateDetail_; }
    const std::optional<FailureDiagnosis>& diagnosis() const noexcept { return diagnosis_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    bool containsPrivateDetail_;
    std::optional<FailureDiagnosis> diagnosis_;
};

// The agent's own session id in a host task id "<kind>:<session id>".
// Throws ConnectorError for an id of another kind or with nothing after ":".
std::string sessionIdFromTaskId(ConnectorKind kind, std::string_view taskId);

}  // namespace wendro
