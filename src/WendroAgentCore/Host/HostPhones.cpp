#include "WendroAgentCore/Host/HostPhones.hpp"

#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroAgentCore/Host/AgentHostSupport.hpp"
#include "WendroAgentCore/Host/HostContext.hpp"
#include "WendroAgentCore/Relay/RelayAPIError.hpp"
#include "WendroAgentCore/Relay/RelayFailure.hpp"

#include <exception>
#include <utility>

namespace wendro {

using namespace hosting;

namespace {

// The first reading of a group's phones; later ones come when an answer shows them
// (refreshStaleDevices) or a phone is listed or removed.
asio::awaitable<void> readDevicesOnce(std::weak_ptr<HostPhones> weakPhones) {
    if (auto phones = weakPhones.lock()) co_await phones->refreshDevices();
}

}  // namespace

void HostPhones::restartPolling() {
    devicePollTask_.cancel();
    devicePollTask_ = spawnTask(context_->executor, "host.devicePoll", readDevicesOnce(weak_from_this()));
    hasDevicePollTask_ = true;
    changes_.notify();
}

void HostPhones::stopPolling() {
    devicePollTask_.cancel();
    if (!hasDevicePollTask_) return;
    devicePollTask_ = TaskHandle();
    hasDevicePollTask_ = false;
    changes_.notify();
}

void HostPhones::clear() {
    askedAt_.reset();
    changes_.assign(devices_, std::vector<PairedDevice>{});
    changes_.assign(pairedClients_, std::vector<PairedClient>{});
}

void HostPhones::setLists(PairedDeviceLists lists) {
    changes_.assign(devices_, std::move(lists.devices));
    changes_.assign(pairedClients_, std::move(lists.clients));
}

void HostPhones::forget(const std::string& clientId) {
    auto clients = pairedClients_;
    std::erase_if(clients, [&](const PairedClient& c) { return c.id == clientId; });
    auto devices = devices_;
    std::erase_if(devices, [&](const PairedDevice& d) { return d.clientId == clientId; });
    changes_.assign(pairedClients_, std::move(clients));
    changes_.assign(devices_, std::move(devices));
}

void HostPhones::answered() {
    --asking_;
    for (auto& waiter : std::exchange(answerWaiters_, {})) waiter->resumeReturning(true);
}

asio::awaitable<std::optional<std::string>> HostPhones::refreshDevices() {
    const auto copy = relayLink_->credentials();
    if (!copy) co_return std::nullopt;
    asking(context_->clock.steadyNow());
    std::optional<AgentDevicesResponse> reply;
    std::exception_ptr failure;
    try {
        auto api = context_->api(copy->relayURL);
        reply = co_await api->devices(*copy);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        answered();
        log().debug("devices poll failed: ", logPublic(describeException(failure)));
        co_return RelayFailure::describe(failure, copy->relayURL);
    }
    if (!lifecycle_->isShuttingDown() && relayLink_->credentials() == copy)
        setLists(pairedDevices(*reply, usableGroupKey(copy)));
    answered();
    co_return std::nullopt;
}

asio::awaitable<bool> HostPhones::refreshStaleDevices(Clock::Duration wait) {
    if (!relayLink_->credentials()) co_return true;
    // A claimed group has a phone: an empty list was read before it joined. A request still out
    // counts as not answered yet, however recent.
    const bool missesThePhone = relayLink_->hasBeenClaimed() && pairedClients_.empty();
    const bool askedLately = askedAt_ && *askedAt_ > context_->clock.steadyNow() - devicePollInterval;
    if (!missesThePhone && asking_ == 0 && askedLately) co_return true;
    // The relay's request does not end when a wait for it is cancelled: it runs as the poll task,
    // and only the wait for its answer is bounded. A relay that does not answer keeps the lists
    // as they were.
    auto answer = OneShotContinuation<bool>::create();
    answerWaiters_.push_back(answer);
    if (asking_ == 0) restartPolling();
    auto late = [answer] { answer->resumeReturning(false); };  // apart from the co_await (GCC 12)
    co_return co_await valueWithin(answer, wait, context_->clock, std::move(late));
}

asio::awaitable<std::optional<std::string>> HostPhones::removeClient(std::string clientId) {
    const auto copy = relayLink_->credentials();
    // Nothing was removed in either case: say why instead of answering success.
    if (!copy) co_return std::string("这台电脑还没有配对，没有可以移除的手机");
    if (removingClientId_) co_return "正在移除另一台手机（" + *removingClientId_ + "），等它完成后再试";
    setRemoving(clientId);

    std::exception_ptr failure;
    try {
        auto api = context_->api(copy->relayURL);
        co_await api->removeClient(clientId, *copy);
    } catch (...) {
        failure = std::current_exception();
    }
    std::optional<std::string> answer;
    bool removed = !failure;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const RelayAPIError& error) {
            if (error.status() == 404) {
                log().info("client already removed: ", logPublic(error.status()));
                removed = true;
            } else if (error.status() == 409) {
                answer = "这是组里最后一台手机，不能单独移除。";
            } else {
                answer = "移除失败：" + RelayFailure::describe(failure, copy->relayURL);
            }
        } catch (...) {
            answer = "移除失败：" + RelayFailure::describe(failure, copy->relayURL);
        }
    }
    if (removed && !lifecycle_->isShuttingDown() && relayLink_->credentials() == copy) {
        forget(clientId);
        co_await refreshDevices();
    }
    setRemoving(std::nullopt);
    co_return answer;
}

}  // namespace wendro
