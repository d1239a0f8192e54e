#pragma once

// The phones paired with this host as the relay last listed them, the removal under way and the
// task that polls the list. Each value is an observable property of the host, announced through
// its registrar under its own name.

#include "WendroAgentCore/Host/ObservationRegistrar.hpp"
#include "WendroAgentCore/Host/PairedDevice.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

class HostPhones {
public:
    const std::vector<PairedDevice>& devices() const { return devices_; }
    const std::vector<PairedClient>& pairedClients() const { return pairedClients_; }
    const std::optional<std::string>& removingClientId() const { return removingClientId_; }

    void setLists(PairedDeviceLists lists, ObservationRegistrar& registrar);
    void clear(ObservationRegistrar& registrar);
    // A removed phone leaves both lists at once, before the next poll.
    void forget(const std::string& clientId, ObservationRegistrar& registrar);
    void setRemoving(std::optional<std::string> clientId, ObservationRegistrar& registrar);

    // When the relay was last asked for the lists; a new group (clear) has not been asked yet.
    // Each asking ends with answered(), whatever the relay did.
    void asking(std::chrono::steady_clock::time_point at) {
        askedAt_ = at;
        ++asking_;
    }
    bool askedAfter(std::chrono::steady_clock::time_point since) const { return askedAt_ && *askedAt_ > since; }
    bool isAsking() const { return asking_ > 0; }
    // Resumes with true once some asking ends; whoever waits bounds the wait itself.
    void awaitAnswer(std::shared_ptr<OneShotContinuation<bool>> waiter) { answerWaiters_.push_back(std::move(waiter)); }
    void answered();

    // `spawn` starts the new poll task; the old one is cancelled first.
    template <class Spawn>
    void restartPolling(Spawn&& spawn, ObservationRegistrar& registrar) {
        devicePollTask_.cancel();
        registrar.withMutation("devicePollTask", [&] {
            devicePollTask_ = spawn();
            hasDevicePollTask_ = true;
        });
    }
    void stopPolling(ObservationRegistrar& registrar);
    // At shutdown: the task ends, its property is left as it was.
    void cancelPolling() { devicePollTask_.cancel(); }

private:
    std::vector<PairedDevice> devices_;
    std::vector<PairedClient> pairedClients_;
    std::optional<std::string> removingClientId_;
    TaskHandle devicePollTask_;
    bool hasDevicePollTask_ = false;
    std::optional<std::chrono::steady_clock::time_point> askedAt_;
    int asking_ = 0;
    std::vector<std::shared_ptr<OneShotContinuation<bool>>> answerWaiters_;
};

}  // namespace wendro
