#include "WendroAgentCore/Host/HostRelayReports.hpp"

#include "WendroAgentCore/Host/AgentHost.hpp"

#include <boost/asio/post.hpp>

namespace wendro {

void HostRelayReports::relayStateChanged(RelayConnectionState state) {
    asio::post(executor_, [weakHost = host_, state, generation = generation_] {
        if (auto host = weakHost.lock()) host->relayStateChanged(state, generation);
    });
}

void HostRelayReports::relayPairIdChanged(std::string pairId) {
    asio::post(executor_, [weakHost = host_, pairId = std::move(pairId), generation = generation_,
                           credentials = credentials_] {
        if (auto host = weakHost.lock()) host->savePairIdHint(pairId, credentials, generation);
    });
}

void HostRelayReports::relayGroupKeyAdopted(PairKey groupKey) {
    asio::post(executor_, [weakHost = host_, groupKey, generation = generation_, credentials = credentials_] {
        if (auto host = weakHost.lock()) host->saveGroupKey(groupKey, credentials, generation);
    });
}

}  // namespace wendro
