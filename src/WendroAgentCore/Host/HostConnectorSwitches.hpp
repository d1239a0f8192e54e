#pragma once

// The connector switches as the host keeps them: the registry's choices written into the
// settings on the blocking pool and put back when the file does not take them, and the phone
// switches whose write is still under way (the phone sees them once none is). On the main
// context, as the host.

#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroAgentCore/Host/HostSettingsAccess.hpp"
#include "WendroAgentCore/Host/HostStoreAccess.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

class HostConnectorSwitches {
public:
    // Without a store or settings there is nothing to save.
    HostConnectorSwitches(std::shared_ptr<HostStoreAccess> store, std::shared_ptr<HostSettingsAccess> settings,
                          std::shared_ptr<BlockingPool> pool)
        : store_(std::move(store)), settings_(std::move(settings)), pool_(std::move(pool)) {}

    // The registry's switches, as the settings keep them.
    struct Choices {
        std::map<ConnectorKind, bool> builtIn;
        std::map<std::string, bool> acp;
    };
    Choices choices() const;

    // Writes the switches into the settings; the reason when the file did not take them, after
    // the switches went back to `before`.
    asio::awaitable<std::optional<std::string>> persist(Choices before);
    // The same for a phone's switch, which the store holds back until no phone switch is still
    // being written.
    asio::awaitable<std::optional<std::string>> persistPhoneSwitch(Choices before);

private:
    std::shared_ptr<HostStoreAccess> store_;
    std::shared_ptr<HostSettingsAccess> settings_;
    std::shared_ptr<BlockingPool> pool_;
    std::size_t unsavedPhoneSwitches_ = 0;
};

}  // namespace wendro
