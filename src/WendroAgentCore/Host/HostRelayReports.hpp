#pragma once

// What one relay session reports, carried onto the host's main context. Each session gets its
// own, made under the session's generation and credentials, so a report of a stopped or
// replaced session finds the generation moved on and changes nothing. It holds the link
// weakly.

#include "WendroAgentCore/Relay/HostRelaySession.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace wendro {

class HostRelayLink;

class HostRelayReports final : public RelaySessionObserver {
public:
    HostRelayReports(std::weak_ptr<HostRelayLink> link, asio::any_io_executor executor, std::uint64_t generation,
                     RelayCredentials credentials)
        : link_(std::move(link)), executor_(std::move(executor)), generation_(generation),
          credentials_(std::move(credentials)) {}

    void relayStateChanged(RelayConnectionState state) override;
    void relayPairIdChanged(std::string pairId) override;
    void relayGroupKeyAdopted(PairKey groupKey) override;

private:
    std::weak_ptr<HostRelayLink> link_;
    asio::any_io_executor executor_;
    std::uint64_t generation_;
    RelayCredentials credentials_;
};

}  // namespace wendro
