#include "WendroAgentCore/Host/HostPhones.hpp"

#include <utility>

namespace wendro {

void HostPhones::setLists(PairedDeviceLists lists, ObservationRegistrar& registrar) {
    registrar.assign("devices", devices_, std::move(lists.devices));
    registrar.assign("pairedClients", pairedClients_, std::move(lists.clients));
}

void HostPhones::answered() {
    --asking_;
    for (auto& waiter : std::exchange(answerWaiters_, {})) waiter->resumeReturning(true);
}

void HostPhones::clear(ObservationRegistrar& registrar) {
    askedAt_.reset();
    registrar.assign("devices", devices_, std::vector<PairedDevice>{});
    registrar.assign("pairedClients", pairedClients_, std::vector<PairedClient>{});
}

void HostPhones::forget(const std::string& clientId, ObservationRegistrar& registrar) {
    auto clients = pairedClients_;
    std::erase_if(clients, [&](const PairedClient& c) { return c.id == clientId; });
    auto devices = devices_;
    std::erase_if(devices, [&](const PairedDevice& d) { return d.clientId == clientId; });
    registrar.assign("pairedClients", pairedClients_, std::move(clients));
    registrar.assign("devices", devices_, std::move(devices));
}

void HostPhones::setRemoving(std::optional<std::string> clientId, ObservationRegistrar& registrar) {
    registrar.assign("removingClientId", removingClientId_, std::move(clientId));
}

void HostPhones::stopPolling(ObservationRegistrar& registrar) {
    devicePollTask_.cancel();
    if (hasDevicePollTask_) registrar.withMutation("devicePollTask", [&] {
        devicePollTask_ = TaskHandle();
        hasDevicePollTask_ = false;
    });
}

}  // namespace wendro
