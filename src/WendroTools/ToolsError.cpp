#include "WendroTools/ToolsError.hpp"

namespace wendro {

namespace {

std::string messageOf(ToolsError::Case value, const std::string& payload) {
    switch (value) {
    case ToolsError::Case::invalidToolsURL: return "WENDRO_TOOLS_URL 不是有效的 http 地址：" + payload;
    case ToolsError::Case::server: return payload;
    case ToolsError::Case::unreachable:
        return "连不上 Wendro（" + payload + "）。Wendro 可能已退出或重启过；重启后这个任务里的 wendro 不再可用。";
    case ToolsError::Case::invalidResponse: return "Wendro 返回了无法识别的响应：" + payload;
    case ToolsError::Case::missingEnvironment:
        return "wendro 只能在 Wendro 从手机下发的任务里使用（缺少 WENDRO_TOOLS_URL / WENDRO_TASK_TOKEN）";
    case ToolsError::Case::timedOut: return "等待 Wendro 响应超时（" + std::to_string(ToolsError::timeoutSeconds) + " 秒）。";
    }
    return payload;
}

}  // namespace

std::string ToolsError::englishMessage() const {
    switch (case_) {
    case Case::invalidToolsURL: return "WENDRO_TOOLS_URL is not a valid http address: " + payload_;
    case Case::server: return "Wendro refused the request: " + englishPayload();
    case Case::unreachable:
        return "Cannot reach Wendro (" + payload_ +
               "). Wendro may have exited or restarted; after a restart wendro no longer works in this task.";
    case Case::invalidResponse: return "Wendro sent a response that cannot be read: " + payload_;
    case Case::missingEnvironment:
        return "wendro works only in a task that Wendro started from the phone (WENDRO_TOOLS_URL / WENDRO_TASK_TOKEN "
               "are missing).";
    case Case::timedOut: return "Wendro did not answer within " + std::to_string(timeoutSeconds) + " seconds.";
    }
    return payload_;
}

ToolsError::ToolsError(Case value, int status, std::string payload)
    : case_(value), status_(status), payload_(std::move(payload)), message_(messageOf(value, payload_)) {}

}  // namespace wendro
