#include "WendroAgentCore/Orchestration/ToolServerRunner.hpp"

#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"

#include <string>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::model); }

}  // namespace

void ToolServerRunner::startToolServer(std::weak_ptr<ToolServerRunner> self, ToolAPIHost toolHost) {
    if (toolServer_ || owner_.shuttingDown() || !slots_.toolAPI) return;
    LocalHookServer::Settings settings;
    settings.supportDirectory = parts_.files.dataFolder;
    settings.maxBodyBytes = 65'536;
    if (slots_.toolAPIErrors) settings.errorResponder = slots_.toolAPIErrors;
    toolServer_ = LocalHookServer::create(parts_.executor, std::move(settings), slots_.toolAPI(parts_, std::move(toolHost)));
    spawnTask(parts_.executor, "orchestration.toolServer", runToolServer(std::move(self), toolServer_));
}

boost::asio::awaitable<void> ToolServerRunner::runToolServer(std::weak_ptr<ToolServerRunner> weak,
                                                             std::shared_ptr<LocalHookServer> server) {
    auto self = weak.lock();
    if (!self || self->owner_.shuttingDown()) co_return;
    std::uint16_t port = 0;
    try {
        port = server->start();
    } catch (const std::exception& error) {
        log().error("本机工具服务器起不来：", logPublic(std::string(error.what())));
        co_return;
    }
    const std::string cli = self->parts_.toolsCLIPath.value_or("");
    self->parts_.toolsConfiguration->set(
        AgentToolsConfiguration{cli, "http://127.0.0.1:" + std::to_string(port), AgentToolOffer::of(self->parts_.host)});
    log().info("本机工具服务器已监听 127.0.0.1:", logPublic(static_cast<int>(port)));
    if (cli.empty()) log().info("app 里没有嵌入 wendro CLI，手机任务不会注入 agent 工具");
}

boost::asio::awaitable<void> ToolServerRunner::stop() {
    if (toolServer_) co_await toolServer_->stop();
    toolServer_.reset();
    parts_.toolsConfiguration->set(std::nullopt);
}

}  // namespace wendro
