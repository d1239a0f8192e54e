#include "WendroConnectors/Claude/ClaudeHookServer.hpp"

#include "WendroConnectorKit/AgentContract/ConnectionCapabilities.hpp"
#include "WendroConnectors/Claude/ClaudeHookInstaller.hpp"

namespace wendro {

namespace {

asio::awaitable<LocalHookServer::Reply> routeHook(std::weak_ptr<HookEndpoint> weak, LocalHookServer::Request request) {
    auto connector = weak.lock();
    if (!connector || request.path != "/hooks/claude") co_return LocalHookServer::Response::noContent();
    co_return co_await connector->handleHookRequest(std::move(request));
}

}  // namespace

std::shared_ptr<LocalHookServer> makeClaudeHookServer(const asio::any_io_executor& executor,
                                                      const std::filesystem::path& dataFolder,
                                                      std::weak_ptr<HookEndpoint> hooks) {
    LocalHookServer::Settings settings;
    settings.supportDirectory = dataFolder;
    settings.portFileName = LocalHookServer::defaultPortFileName;
    settings.maxBodyBytes = 1'048'576;
    settings.sharedSecret = LocalHookServer::SharedSecret::standard();
    // The hook script asks over this socket only, so an answer that can change a tool call
    // comes from this host and from nobody who took the loopback port.
    settings.unixSocketName = std::string(ClaudeHookInstaller::socketFileName);
    settings.errorResponder = [](int status, const std::string& message) {
        return LocalHookServer::Response::text(status, message);
    };
    LocalHookServer::Handler handler = [hooks](LocalHookServer::Request request) {
        return routeHook(hooks, std::move(request));
    };
    return LocalHookServer::create(executor, std::move(settings), std::move(handler));
}

}  // namespace wendro
