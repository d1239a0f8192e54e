#include "WendroAgentCore/Orchestration/SessionObservers.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentContract/SlotSupervision.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroAgentCore/Host/OrchestratedHost.hpp"

namespace wendro {

namespace {

asio::awaitable<void> historyReported(std::weak_ptr<OrchestratedHost> weak, SessionObserver::Status status) {
    auto host = weak.lock();
    if (!host) co_return;
    host->historyReported(std::move(status.text), status.pendingCount);
    co_await host->refresh();
}

asio::awaitable<void> runObserverChange(Transition previous, std::shared_ptr<SessionObserver> observer, bool start) {
    co_await previous.wait();
    if (start) observer->start();
    else co_await observer->stop();
}

}  // namespace

void SessionObservers::startHistoryObserver() {
    const ConnectorSlot* slot = nullptr;
    const AgentHistory* history = nullptr;
    for (const ConnectorSlot& each : agents_)
        if (const AgentHistory* found = each.agent.extension<AgentHistory>(); found && found->history) {
            slot = &each;
            history = found;
            break;
        }
    if (historyObserver_ || owner_.shuttingDown() || !history) return;
    const auto source = fromRawValue<TaskSource>(rawValue(slot->agent.kind));
    if (!source) return;
    auto provider = history->history(parts_);
    if (!provider) return;
    std::weak_ptr<OrchestratedHost> weakHost = owner_.host();
    auto executor = parts_.executor;
    auto status = [weakHost, executor](const SessionObserver::Status& reported) {
        spawnTask(executor, "orchestration.historyObserverStatus", historyReported(weakHost, reported));
    };
    // The setting is read at every pause, so a change applies from the next poll on.
    auto interval = [settings = parts_.settings]() -> asio::awaitable<double> {
        co_return settings ? settings->pollIntervalSeconds() : SessionObserver::defaultInterval;
    };
    historyObserver_ = SessionObserver::makeReporting(*source, slot->agent.displayName, history->logArea, parts_.store,
                                                      std::move(provider), std::move(interval), std::move(status),
                                                      *parts_.blockingPool, *parts_.clock);
    historyObserver_->start();
}

void SessionObservers::reconcileSessionObservers() {
    for (ConnectorSlot& each : agents_) {
        if (!each.agent.sessions) continue;
        const ConnectorKind kind = each.agent.kind;
        const bool run = !owner_.shuttingDown() && parts_.registry->isEnabled(kind) && parts_.registry->isAvailable(kind);
        Transition previous = each.observerChange;
        if (run) {
            if (!each.observer) each.observer = makeSessionObserver(each);
            if (!each.observer) continue;
            // Asked again while it runs: nothing to change.
            if (each.observerWanted && previous) continue;
            each.observerWanted = true;
            each.observerChange = Transition::spawn(parts_.executor, "orchestration.observerStart",
                                                    runObserverChange(previous, each.observer, true));
        } else if (each.observer) {
            if (!each.observerWanted) continue;
            each.observerWanted = false;
            each.observerChange = Transition::spawn(parts_.executor, "orchestration.observerStop",
                                                    runObserverChange(previous, each.observer, false));
        }
    }
}

std::shared_ptr<SessionObserver> SessionObservers::makeSessionObserver(const ConnectorSlot& slot) {
    const auto source = fromRawValue<TaskSource>(rawValue(slot.agent.kind));
    if (!source) return nullptr;
    auto provider = slot.agent.sessions(parts_);
    if (!provider) return nullptr;
    std::weak_ptr<OrchestratedHost> weakHost = owner_.host();
    auto executor = parts_.executor;
    auto status = [weakHost, executor](const std::string&) {
        spawnTask(executor, "orchestration.observerStatus", refreshHost(weakHost));
    };
    auto interval = []() -> asio::awaitable<double> { co_return sessionPollSeconds; };
    return SessionObserver::make(*source, slot.agent.displayName, parts_.store, std::move(provider), std::move(interval),
                                 std::move(status), *parts_.blockingPool, *parts_.clock);
}

void SessionObservers::homeChanged() {
    if (historyObserver_) historyObserver_->storeMayHaveChanged();
}

asio::awaitable<void> SessionObservers::stop() {
    if (historyObserver_) co_await historyObserver_->stop();
    for (const ConnectorSlot& each : agents_)
        if (each.observer) co_await each.observer->stop();
}

}  // namespace wendro
