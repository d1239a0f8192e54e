#include "WendroConnectorKit/ConnectorError.hpp"

namespace wendro {

std::string sessionIdFromTaskId(ConnectorKind kind, std::string_view taskId) {
    const std::string prefix = std::string(rawValue(kind)) + ":";
    if (!taskId.starts_with(prefix)) {
        throw ConnectorError("任务 id 不属于 " + std::string(rawValue(kind)) + "：" + std::string(taskId));
    }
    std::string session(taskId.substr(prefix.size()));
    if (session.empty()) throw ConnectorError("任务 id 不合法：" + std::string(taskId));
    return session;
}

}  // namespace wendro
