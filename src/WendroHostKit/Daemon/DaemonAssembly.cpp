#include "WendroHostKit/Daemon/DaemonAssembly.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "WendroAgentCore/Host/AgentHost.hpp"
#include "WendroAgentCore/Host/AgentHostAssembly.hpp"
#include "WendroAgentCore/Relay/HostRelayAPIClient.hpp"
#include "WendroAgentCore/Relay/RelayClient.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectorKit/Network/EventLoopWebSocketTransport.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroConnectorKit/Runtime/MainContext.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Network/TLSTrustRoots.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

namespace wendro {

namespace {

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

void Daemon::makeHost() {
    assembly_ = std::make_unique<Assembly>();
    auto& a = *assembly_;
    a.home = PlatformPath::homeDirectory();
    // The data folder follows the process environment, as for every other role: `--env` moves
    // only the config folder.
    a.dataDirectory = LocalHookServer::defaultSupportDirectory().string();
    a.settingsStore = std::make_shared<JSONFileKeyValueStore>(paths_.settingsFile());
    a.settings = std::make_shared<AgentSettings>(a.settingsStore, a.home);
    if (auto relay = relayOverride(environment_)) {
        a.settings->setRelayURLString(*relay);
        a.settings->setPersistsRelayURL(false);
    }
    a.credentials = std::make_shared<FileCredentialStore>(paths_.credentialsFile());

    std::string relay = a.settings->relayURLString();
    std::string lower = relay.substr(0, 5);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "https") {
        const auto& bundles = TLSTrustRoots::commonCABundlePaths();
        if (std::none_of(bundles.begin(), bundles.end(), isFile)) {
            std::string joined;
            for (const auto& path : bundles) joined += (joined.empty() ? "" : "、") + path;
            log("没有找到系统 CA 证书（" + joined + "），连不上 HTTPS 的 Relay：请先安装 ca-certificates");
        }
    }

    AgentHost::Dependencies dependencies;
    dependencies.api = [](const URL& base) -> std::shared_ptr<HostRelayAPI> {
        return std::make_shared<HostRelayAPIClient>(base, UncachedURLSession::shared());
    };
    // The host's events reach the relay through the task store's stream; each session subscribes anew.
    auto storeHolder = std::make_shared<std::weak_ptr<TaskStore>>();
    RelayEventsProvider events = [storeHolder]() -> RelayEventSource {
        auto store = storeHolder->lock();
        if (!store) return [] () -> asio::awaitable<std::optional<Event>> { co_return std::nullopt; };
        std::shared_ptr<TaskEventStream> stream = store->events();
        return [stream]() { return stream->next(); };
    };
    auto relayTransport = std::make_shared<EventLoopWebSocketTransport>(EventLoopWebSocketTransport::relay());
    dependencies.relaySession = RelayClient::factory(main_->executor(), relayTransport, events);
    auto credentials = a.credentials;
    dependencies.saveCredentials = [credentials](const RelayCredentials& c) { credentials->save(c); };
    dependencies.deleteCredentials = [credentials] { return credentials->remove(); };

    auto built = AgentHostAssembly::build(main_->executor(), systemClock(), a.settings,
                                          [credentials] { return credentials->load(); }, std::move(dependencies),
                                          AgentHostAssembly::Files::inDataFolder(a.dataDirectory));
    a.taskStore = built.store;
    *storeHolder = built.store;
    a.dispatcher = built.dispatcher;
    host_ = built.host;
}

}  // namespace wendro
