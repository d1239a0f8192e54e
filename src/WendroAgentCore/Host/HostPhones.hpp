#pragma once

// The phones paired with this host as the relay last listed them, the removal under way and the
// task that polls the list. Nothing polls the relay while nobody looks: an answer that shows
// the phones asks again when the lists are old. Main context only.

#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroAgentCore/Host/ChangeSignal.hpp"
#include "WendroAgentCore/Host/HostLifecycle.hpp"
#include "WendroAgentCore/Host/HostRelayLink.hpp"
#include "WendroAgentCore/Host/PairedDevice.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct HostContext;

class HostPhones : public std::enable_shared_from_this<HostPhones> {
public:
    static constexpr std::chrono::seconds devicePollInterval{30};
    static constexpr std::chrono::seconds staleDevicesWait{3};

    HostPhones(std::shared_ptr<HostContext> context, std::shared_ptr<const HostLifecycle> lifecycle,
               std::shared_ptr<const HostRelayLink> relayLink)
        : context_(std::move(context)), lifecycle_(std::move(lifecycle)), relayLink_(std::move(relayLink)) {}

    const std::vector<PairedDevice>& devices() const { return devices_; }
    const std::vector<PairedClient>& pairedClients() const { return pairedClients_; }
    const std::optional<std::string>& removingClientId() const { return removingClientId_; }
    std::vector<PairedPhone> pairedPhones() const { return wendro::pairedPhones(pairedClients_, devices_); }

    // One poll of the paired devices; the relay failure's text when it could not be asked.
    asio::awaitable<std::optional<std::string>> refreshDevices();
    // For an answer that shows the phones: the relay is asked again when it was last asked longer
    // than devicePollInterval ago, waiting for its answer at most `wait`. False when its answer
    // is late: the lists are the last ones known.
    asio::awaitable<bool> refreshStaleDevices(Clock::Duration wait = staleDevicesWait);
    // None on success; otherwise the message for the user.
    asio::awaitable<std::optional<std::string>> removeClient(std::string clientId);

    // A new poll task; the old one is cancelled first.
    void restartPolling();
    void stopPolling();
    // At shutdown: the task ends, nothing is announced.
    void cancelPolling() { devicePollTask_.cancel(); }
    // A new group: no phones, and the relay not asked yet.
    void clear();

    ChangeSignal& changes() { return changes_; }

private:
    void setLists(PairedDeviceLists lists);
    // A removed phone leaves both lists at once, before the next poll.
    void forget(const std::string& clientId);
    void setRemoving(std::optional<std::string> clientId) { changes_.assign(removingClientId_, std::move(clientId)); }
    // Each asking ends with answered(), whatever the relay did; it resumes every waiter.
    void asking(std::chrono::steady_clock::time_point at) {
        askedAt_ = at;
        ++asking_;
    }
    void answered();

    std::shared_ptr<HostContext> context_;
    std::shared_ptr<const HostLifecycle> lifecycle_;
    std::shared_ptr<const HostRelayLink> relayLink_;
    std::vector<PairedDevice> devices_;
    std::vector<PairedClient> pairedClients_;
    std::optional<std::string> removingClientId_;
    TaskHandle devicePollTask_;
    bool hasDevicePollTask_ = false;
    std::optional<std::chrono::steady_clock::time_point> askedAt_;
    int asking_ = 0;
    std::vector<std::shared_ptr<OneShotContinuation<bool>>> answerWaiters_;
    ChangeSignal changes_;
};

}  // namespace wendro
