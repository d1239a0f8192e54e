#pragma once

#include "WendroProtocol/FailureDiagnosis.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

enum class ConnectorKind;

// An error that can say why an agent failed, in a form the phone can act on.
class FailureDiagnosing {
public:
    virtual ~FailureDiagnosing() = default;
    virtual std::optional<FailureDiagnosis> diagnosis() const = 0;
};

// An error of a connector or host service: a complete sentence shown to the user, whether
// it holds user data that log lines withhold, and an optional diagnosis for the phone.
class ConnectorError : public std::exception, public FailureDiagnosing {
public:
    explicit ConnectorError(std::string message, bool containsPrivateDetail = false,
                            std::optional<FailureDiagnosis> diagnosis = std::nullopt)
        : message_(std::move(message)), containsPrivateDetail_(containsPrivateDetail), diagnosis_(std::move(diagnosis)) {}

    const std::string& message() const noexcept { return message_; }
    bool containsPrivateDetail() const noexcept { return containsPrivateDetail_; }
    std::optional<FailureDiagnosis> diagnosis() const override { return diagnosis_; }
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const ConnectorError& other) const {
        return message_ == other.message_ && containsPrivateDetail_ == other.containsPrivateDetail_ &&
               diagnosis_ == other.diagnosis_;
    }

private:
    std::string message_;
    bool containsPrivateDetail_;
    std::optional<FailureDiagnosis> diagnosis_;
};

// A transcript reader's answer that its agent keeps no record of the session: one whose first
// turn failed before the agent wrote it down has none.
class SessionRecordMissing : public ConnectorError {
public:
    using ConnectorError::ConnectorError;
};

// Whether a session id taken from a task id is safe to hand to a reader or an agent: not
// empty, no "/", no "..", no leading "-", no control characters. Such ids could otherwise
// become paths or options.
bool isSafeSessionId(std::string_view sessionId);

// The agent's own session id in a host task id "<kind>:<session id>".
// Throws ConnectorError for an id of another kind, with nothing after ":" or with a session id
// that is not safe ("任务 id 不合法：<taskId>").
std::string sessionIdFromTaskId(ConnectorKind kind, std::string_view taskId);

}  // namespace wendro
