#pragma once

// What the host's services all work with: the main context, the clock, the store and settings
// views, the relay's REST client and the credential store. The orchestration and the handler of
// the phone's commands join once the host is connected (AgentHost::connect), before it starts.

#include "WendroProtocol/URL.hpp"
#include "WendroConnectorKit/Dispatch/CommandHandler.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroAgentCore/Host/HostOrchestration.hpp"
#include "WendroAgentCore/Host/HostSettingsAccess.hpp"
#include "WendroAgentCore/Host/HostStoreAccess.hpp"
#include "WendroAgentCore/Relay/CredentialStore.hpp"
#include "WendroAgentCore/Relay/HostRelayAPI.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace wendro {

class BlockingPool;

struct HostContext {
    asio::any_io_executor executor;
    Clock& clock;
    // None: nothing to read, switch or save (hosts in tests).
    std::shared_ptr<HostStoreAccess> store;
    std::shared_ptr<HostSettingsAccess> settings;
    // Where blocking reads and writes run; none: on the caller.
    std::shared_ptr<BlockingPool> blockingPool;
    // The relay REST client for a relay base URL.
    std::function<std::shared_ptr<HostRelayAPI>(const URL&)> api;
    std::shared_ptr<CredentialStore> credentials;

    std::shared_ptr<HostOrchestration> orchestration;
    // The host: held weakly, as the relay sessions hold it.
    std::weak_ptr<CommandHandler> phoneCommands;
};

}  // namespace wendro
