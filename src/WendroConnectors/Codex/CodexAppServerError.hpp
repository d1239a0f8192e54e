#pragma once

// The error of every operation of the Codex app-server client and of its process launchers.

#include "WendroProtocol/FailureDiagnosis.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

class CodexAppServerError : public std::exception, public FailureDiagnosing {
public:
    enum class Reason { notRunning, timedOut, processExited, transport, server, unknownRequest, launchFailed };

    CodexAppServerError(Reason reason, std::string message, std::optional<FailureDiagnosis> diagnosis = std::nullopt,
                        std::int64_t code = 0)
        : reason_(reason), code_(code), message_(std::move(message)), diagnosis_(std::move(diagnosis)) {}

    // "Codex <method> 等了 <whole seconds> 秒没有应答".
    static CodexAppServerError timedOut(std::string_view method, double seconds);
    // "Codex app-server 在 <what> 应答前退出了".
    static CodexAppServerError exitedBeforeAnswer(std::string_view what);
    // "Codex 返回错误 <code>：<message>".
    static CodexAppServerError server(std::int64_t code, std::string_view message);
    // "Codex app-server 还没就绪", with the last launch failure's diagnosis.
    static CodexAppServerError notReady(std::optional<FailureDiagnosis> diagnosis);

    Reason reason() const noexcept { return reason_; }
    // The JSON-RPC code of an error reply (reason server); 0 otherwise.
    std::int64_t code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    std::optional<FailureDiagnosis> diagnosis() const override { return diagnosis_; }
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const CodexAppServerError& other) const {
        return reason_ == other.reason_ && code_ == other.code_ && message_ == other.message_ && diagnosis_ == other.diagnosis_;
    }

private:
    Reason reason_;
    std::int64_t code_;
    std::string message_;
    std::optional<FailureDiagnosis> diagnosis_;
};

}  // namespace wendro
