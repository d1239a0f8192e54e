#include "WendroAgentCore/Host/HostRelayReports.hpp"

#include "WendroAgentCore/Host/HostPairing.hpp"

#include <boost/asio/post.hpp>

namespace wendro {

void HostRelayReports::relayStateChanged(RelayConnectionState state) {
    asio::post(executor_, [weakPairing = pairing_, state, generation = generation_] {
        if (auto pairing = weakPairing.lock()) pairing->relayStateChanged(state, generation);
    });
}

void HostRelayReports::relayPairIdChanged(std::string pairId) {
    asio::post(executor_,
               [weakPairing = pairing_, pairId = std::move(pairId), generation = generation_, credentials = credentials_] {
                   if (auto pairing = weakPairing.lock()) pairing->savePairIdHint(pairId, credentials, generation);
               });
}

void HostRelayReports::relayGroupKeyAdopted(PairKey groupKey) {
    asio::post(executor_, [weakPairing = pairing_, groupKey, generation = generation_, credentials = credentials_] {
        if (auto pairing = weakPairing.lock()) pairing->saveGroupKey(groupKey, credentials, generation);
    });
}

}  // namespace wendro
