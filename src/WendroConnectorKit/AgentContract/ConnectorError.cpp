#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"

#include "WendroProtocol/AgentInfo.hpp"

namespace wendro {

bool isSafeSessionId(std::string_view sessionId) {
    if (sessionId.empty() || sessionId.front() == '-') {
        return false;
    }
    for (const unsigned char c : sessionId) {
        if (c < 0x20 || c == 0x7f || c == '/') {
            return false;
        }
    }
    // ".." anywhere would let a reader that joins the id to a folder climb out of it.
    return sessionId.find("..") == std::string_view::npos;
}

std::string sessionIdFromTaskId(ConnectorKind kind, std::string_view taskId) {
    const std::string prefix = std::string(rawValue(kind)) + ":";
    if (!taskId.starts_with(prefix)) {
        throw ConnectorError("任务 id 不属于 " + std::string(rawValue(kind)) + "：" + std::string(taskId));
    }
    std::string session(taskId.substr(prefix.size()));
    if (session.empty() || !isSafeSessionId(session)) throw ConnectorError("任务 id 不合法：" + std::string(taskId));
    return session;
}

}  // namespace wendro
