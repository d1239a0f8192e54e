#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Dispatch/CommandDispatcherSupport.hpp"

#include <algorithm>

namespace wendro {

using namespace dispatching;

// ---------------------------------------------------------------------------------------------
// Connector restarts, enabling and remote control

asio::awaitable<void> CommandDispatcher::restartConnector(ConnectorRef ref) {
    if (!services_.restarter) {
        throw DispatchFailure("这台电脑不支持重启 Agent");
    }
    auto& registry = store_->connectorRegistry();
    if (ref.kind == ConnectorKind::acp) {
        const auto ids = registry.acpIds();
        if (!ref.id || std::find(ids.begin(), ids.end(), *ref.id) == ids.end()) {
            throw DispatchFailure("本机没有这个 ACP agent：" + ref.id.value_or(""));
        }
    } else {
        const auto kinds = registry.builtInKinds();
        if (std::find(kinds.begin(), kinds.end(), ref.kind) == kinds.end()) {
            throw DispatchFailure("本机没有 " + kindName(ref.kind) + " 连接器");
        }
    }
    if (!restartingConnectors_.insert(ref).second) {
        throw DispatchFailure("这个 Agent 正在启动或停止，稍后再试");
    }
    std::exception_ptr error;
    try {
        co_await services_.restarter->restart(ref);
    } catch (...) {
        error = std::current_exception();
    }
    restartingConnectors_.erase(ref);
    if (!error) {
        co_return;
    }
    // GCC 12 mishandles a throw from inside a catch block of a coroutine; decide there, throw here.
    std::optional<std::string> refusalText;
    try {
        std::rethrow_exception(error);
    } catch (const ConnectorControlRefusal& refusal) {
        refusalText = refusal.what();
    } catch (...) {
    }
    if (refusalText) {
        throw DispatchFailure(*refusalText);
    }
    std::rethrow_exception(error);
}

asio::awaitable<CommandResult> CommandDispatcher::answer(const Command& command, const Command::SetConnectorEnabled& payload) {
    const ConnectorRef ref(payload.connector, payload.connector == ConnectorKind::acp ? payload.connectorId : std::nullopt);
    auto busy = [&] {
        CommandResult result;
        result.commandId = command.id;
        result.ok = false;
        result.error = "这个 Agent 正在启动或停止，稍后再试";
        result.finishedAt = ProtocolJSON::timestamp(clock_->now());
        return result;
    };
    if (!restartingConnectors_.insert(ref).second) {
        co_return busy();
    }
    std::exception_ptr error;
    std::optional<CommandResult> result;
    try {
        if (services_.restarter && co_await services_.restarter->isControlInProgress(ref)) {
            result = busy();
        } else {
            result = co_await store_->handleSetConnectorEnabled(command);
        }
    } catch (...) {
        error = std::current_exception();
    }
    restartingConnectors_.erase(ref);
    if (error) {
        std::rethrow_exception(error);
    }
    co_return std::move(*result);
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::perform(const Command&,
                                                                             const Command::RemoteControl& payload) {
    auto service = remoteControl_;
    if (!service) {
        throw DispatchFailure("这台电脑不支持远程操作");
    }
    if (payload.enabled) {
        auto artifact = co_await service->enableRemoteControl();
        co_return PerformResult{std::nullopt, 0, true, artifact.id};
    }
    co_await service->disableRemoteControl();
    co_return PerformResult{};
}

}  // namespace wendro
