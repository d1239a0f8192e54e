#pragma once

// Which app-server the Codex connector drives: a desktop bridge when one advertises itself, the
// host's own child otherwise. It adopts a new bridge (the connector there hands over first),
// remembers one that failed until it says it is ready, falls back to the host's own app-server,
// and keeps the app-server's status of the connector built last.
//
// It lives on the main context, inside the orchestration that holds the Codex slot.

#include "WendroAgentCore/Orchestration/CodexAppServerSlot.hpp"
#include "WendroConnectorKit/Dispatch/Transition.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectors/Codex/CodexBridgeDescriptor.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace wendro {

class CodexBridgeHandover {
public:
    static constexpr std::chrono::milliseconds adoptionPause{200};
    static constexpr int adoptionAttempts = 100;

    // What the handover asks of the orchestration that holds the Codex connector.
    class Owner {
    public:
        virtual ~Owner() = default;
        virtual bool handoverStopped() const = 0;  // the daemon shuts down
        virtual bool codexEnabled() const = 0;     // the connector gate says Codex may work
        virtual std::shared_ptr<AgentConnection> codexConnection() const = 0;
        virtual Transition codexStarting() const = 0;
        virtual void startCodex(std::optional<CodexBridgeDescriptor> bridge) = 0;
        // After the start in flight: off the dispatcher, stopped and dropped, so the next start builds anew.
        virtual asio::awaitable<void> dropCodexConnector() = 0;
    };

    // `desktop`: the Codex slot's (an empty one when it has none), null without a Codex slot; it
    // must outlive the handover, as `owner` and `clock` must.
    CodexBridgeHandover(Owner& owner, const CodexDesktop* desktop, std::optional<std::filesystem::path> bridgeFolder,
                        Clock& clock);

    // The generation a connector built now reports its status under.
    std::uint64_t nextGeneration() const { return statusGeneration_ + 1; }
    // The connector of `generation` on `bridge` (none: the host's own app-server) was built, or
    // not (no codex executable).
    void connectorBuilt(bool built, std::optional<CodexBridgeDescriptor> bridge, std::uint64_t generation);
    // A status report of the connector built under `generation`; older ones are dropped.
    void statusReported(std::uint64_t generation, CodexConnectorStatus status);

    // The bridge that advertises itself and whose process lives; none without a Codex slot.
    std::optional<CodexBridgeDescriptor> liveDescriptor() const;
    // The sharing refresh's step: adopts a bridge that appeared or changed, or falls back.
    asio::awaitable<void> check();
    // A bridge to look for or to follow.
    bool hasWork() const;

    bool binaryMissing() const { return binaryMissing_; }
    bool usingDesktopBridge() const { return usingDesktopBridge_; }
    bool launching() const { return launching_; }
    bool awaitingDesktop() const { return awaitingDesktop_; }
    const std::optional<CodexBridgeDescriptor>& descriptor() const { return descriptor_; }
    const std::optional<CodexBridgeDescriptor>& failedDescriptor() const { return failedDescriptor_; }
    const std::optional<CodexConnectorStatus>& serverStatus() const { return serverStatus_; }

private:
    bool statusReady() const;
    // False while the connector that is there refuses to hand the app-server over.
    asio::awaitable<bool> handsOff();
    asio::awaitable<bool> prepare();
    asio::awaitable<void> tearDown();
    asio::awaitable<void> adopt(bool expected, std::optional<CodexBridgeDescriptor> tried);

    Owner& owner_;
    const CodexDesktop* desktop_;
    std::optional<std::filesystem::path> bridgeFolder_;
    Clock& clock_;

    bool binaryMissing_ = false;
    std::optional<CodexBridgeDescriptor> descriptor_;
    std::optional<CodexBridgeDescriptor> failedDescriptor_;
    bool usingDesktopBridge_ = false;
    bool launching_ = false;
    bool awaitingDesktop_ = false;
    std::uint64_t statusGeneration_ = 0;
    std::optional<CodexConnectorStatus> serverStatus_;
};

}  // namespace wendro
