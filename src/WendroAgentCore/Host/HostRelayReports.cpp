#include "WendroAgentCore/Host/HostRelayReports.hpp"

#include "WendroAgentCore/Host/HostRelayLink.hpp"

#include <boost/asio/post.hpp>

namespace wendro {

void HostRelayReports::relayStateChanged(RelayConnectionState state) {
    asio::post(executor_, [weakLink = link_, state, generation = generation_] {
        if (auto link = weakLink.lock()) link->relayStateChanged(state, generation);
    });
}

void HostRelayReports::relayPairIdChanged(std::string pairId) {
    asio::post(executor_, [weakLink = link_, pairId = std::move(pairId), generation = generation_, credentials = credentials_] {
        if (auto link = weakLink.lock()) link->savePairIdHint(pairId, credentials, generation);
    });
}

void HostRelayReports::relayGroupKeyAdopted(PairKey groupKey) {
    asio::post(executor_, [weakLink = link_, groupKey, generation = generation_, credentials = credentials_] {
        if (auto link = weakLink.lock()) link->saveGroupKey(groupKey, credentials, generation);
    });
}

}  // namespace wendro
