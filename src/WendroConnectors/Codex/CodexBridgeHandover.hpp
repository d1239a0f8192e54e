#pragma once

// Which app-server the Codex connector drives: a desktop bridge when one advertises itself, the
// host's own child otherwise. It adopts a new bridge (the connector there hands over first),
// remembers one that failed until it says it is ready, falls back to the host's own app-server,
// and keeps the app-server's status of the connector built last.
//
// It supervises the Codex slot and lives on the main context, inside the orchestration that
// holds the slot.

#include "WendroConnectorKit/AgentContract/SlotSupervision.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectors/Codex/CodexAppServerSlot.hpp"
#include "WendroConnectors/Codex/CodexBridgeDescriptor.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace wendro {

class CodexBridgeHandover final : public SlotSupervisor, public std::enable_shared_from_this<CodexBridgeHandover> {
public:
    static constexpr std::chrono::milliseconds adoptionPause{200};
    static constexpr int adoptionAttempts = 100;

    // `slot` and `clock` must outlive the handover.
    CodexBridgeHandover(SupervisedSlot& slot, std::shared_ptr<const CodexDesktop> desktop,
                        std::optional<std::filesystem::path> bridgeFolder, Clock& clock);

    // SlotSupervisor
    std::shared_ptr<AgentConnection> make(const ConnectorParts& parts, ConnectorContext context) override;
    void startWanted() override;
    // Adopts a bridge that appeared or changed, or falls back.
    asio::awaitable<void> refresh() override { return check(); }
    // A bridge to look for or to follow.
    bool hasWork() const override;
    void homeChanged() override;
    std::optional<std::string> summary(const ConnectorInfo& row) const override;

    // Starts the connector on `bridge` (none: the host's own app-server) unless it runs.
    void startCodex(std::optional<CodexBridgeDescriptor> bridge);
    // A status report of the connector built under `generation`; older ones are dropped.
    void statusReported(std::uint64_t generation, CodexConnectorStatus status);

    // The bridge that advertises itself and whose process lives.
    std::optional<CodexBridgeDescriptor> liveDescriptor() const;
    asio::awaitable<void> check();

    bool binaryMissing() const { return binaryMissing_; }
    bool usingDesktopBridge() const { return usingDesktopBridge_; }
    bool launching() const { return launching_; }
    bool awaitingDesktop() const { return awaitingDesktop_; }
    const std::optional<CodexBridgeDescriptor>& descriptor() const { return descriptor_; }
    const std::optional<CodexBridgeDescriptor>& failedDescriptor() const { return failedDescriptor_; }
    const std::optional<CodexConnectorStatus>& serverStatus() const { return serverStatus_; }

private:
    // The generation a connector built now reports its status under.
    std::uint64_t nextGeneration() const { return statusGeneration_ + 1; }
    // The connector of `generation` on `bridge` (none: the host's own app-server) was built, or
    // not (no codex executable).
    void connectorBuilt(bool built, std::optional<CodexBridgeDescriptor> bridge, std::uint64_t generation);
    bool statusReady() const;
    // False while the connector that is there refuses to hand the app-server over.
    asio::awaitable<bool> handsOff();
    asio::awaitable<bool> prepare();
    asio::awaitable<void> tearDown();
    asio::awaitable<void> adopt(bool expected, std::optional<CodexBridgeDescriptor> tried);

    SupervisedSlot& slot_;
    const std::shared_ptr<const CodexDesktop> desktop_;
    std::optional<std::filesystem::path> bridgeFolder_;
    Clock& clock_;

    // The bridge the next connector built is to drive; none: the host's own app-server.
    std::optional<CodexBridgeDescriptor> nextBridge_;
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
