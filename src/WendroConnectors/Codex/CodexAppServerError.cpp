#include "WendroConnectors/Codex/CodexAppServerError.hpp"

#include <cmath>

namespace wendro {

CodexAppServerError CodexAppServerError::timedOut(std::string_view method, double seconds) {
    const auto whole = static_cast<std::int64_t>(std::trunc(seconds));
    return {Reason::timedOut, "Codex " + std::string(method) + " 等了 " + std::to_string(whole) + " 秒没有应答"};
}

CodexAppServerError CodexAppServerError::exitedBeforeAnswer(std::string_view what) {
    return {Reason::processExited, "Codex app-server 在 " + std::string(what) + " 应答前退出了"};
}

CodexAppServerError CodexAppServerError::server(std::int64_t code, std::string_view message) {
    return {Reason::server, "Codex 返回错误 " + std::to_string(code) + "：" + std::string(message), std::nullopt, code};
}

CodexAppServerError CodexAppServerError::notReady(std::optional<FailureDiagnosis> diagnosis) {
    return {Reason::notRunning, "Codex app-server 还没就绪", std::move(diagnosis)};
}

}  // namespace wendro
