#include "WendroConnectorKit/Dispatch/HostServices.hpp"

namespace wendro {

const char* ConnectorControlRefusal::what() const noexcept {
    return reason_ == Reason::busy ? "这个 Agent 正在启动或停止，稍后再试" : "电脑还没准备好或正在退出，Agent 没有重新启用";
}

}  // namespace wendro
