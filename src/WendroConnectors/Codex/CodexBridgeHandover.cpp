#include "WendroConnectors/Codex/CodexBridgeHandover.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorParts.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectors/Codex/CodexBridgeProbe.hpp"
#include "WendroConnectors/Codex/CodexConnector.hpp"

#include <exception>
#include <utility>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::model); }

constexpr char missingBinaryText[] = "未找到 codex 可执行文件，无法执行命令，只能只读展示";

asio::awaitable<void> publishStatus(std::weak_ptr<CodexBridgeHandover> weak, std::uint64_t generation,
                                    CodexConnectorStatus status) {
    auto self = weak.lock();
    if (!self) co_return;
    self->statusReported(generation, std::move(status));
}

asio::awaitable<void> pause(Clock& clock, std::chrono::milliseconds duration) {
    try {
        co_await clock.sleepFor(duration);
    } catch (const std::exception&) {
        // A pause cut short by cancellation ends normally.
    }
}

}  // namespace

CodexBridgeHandover::CodexBridgeHandover(SupervisedSlot& slot, std::shared_ptr<const CodexDesktop> desktop,
                                         std::optional<std::filesystem::path> bridgeFolder, Clock& clock)
    : slot_(slot), desktop_(std::move(desktop)), bridgeFolder_(std::move(bridgeFolder)), clock_(clock) {}

std::shared_ptr<AgentConnection> CodexBridgeHandover::make(const ConnectorParts& parts, ConnectorContext context) {
    std::optional<CodexBridgeDescriptor> bridge = std::exchange(nextBridge_, std::nullopt);
    const std::uint64_t generation = nextGeneration();
    std::weak_ptr<CodexBridgeHandover> weak = weak_from_this();
    auto executor = parts.executor;
    auto told = [weak, executor, generation](CodexConnectorStatus status) {
        spawnTask(executor, "orchestration.codexStatus", publishStatus(weak, generation, std::move(status)));
    };
    auto connector = desktop_->make(parts, std::move(context), bridge, std::move(told));
    connectorBuilt(connector != nullptr, std::move(bridge), generation);
    return connector;
}

void CodexBridgeHandover::startCodex(std::optional<CodexBridgeDescriptor> bridge) {
    nextBridge_ = std::move(bridge);
    slot_.start();
}

void CodexBridgeHandover::startWanted() {
    // A handover in flight decides the start itself.
    if (launching_) return;
    startCodex(awaitingDesktop_ ? std::nullopt : liveDescriptor());
}

void CodexBridgeHandover::homeChanged() {
    if (!slot_.running()) return;
    nextBridge_ = descriptor_;
    slot_.restart();
}

std::optional<std::string> CodexBridgeHandover::summary(const ConnectorInfo& row) const {
    // A degraded row already says why (its probe found no codex either).
    if (binaryMissing_)
        return row.status == ConnectorInfo::Status::ok ? std::optional<std::string>(missingBinaryText) : std::nullopt;
    if (slot_.running() && serverStatus_) return CodexConnector::statusText(*serverStatus_);
    return std::nullopt;
}

void CodexBridgeHandover::connectorBuilt(bool built, std::optional<CodexBridgeDescriptor> bridge, std::uint64_t generation) {
    if (!built) {
        // Codex not installed is this machine's state, not a fault: said once, and its row says the rest.
        if (!binaryMissing_) {
            log().info("未找到 codex 可执行文件，Codex 不启动");
            binaryMissing_ = true;
        }
        return;
    }
    binaryMissing_ = false;
    usingDesktopBridge_ = bridge.has_value();
    descriptor_ = std::move(bridge);
    statusGeneration_ = generation;
}

void CodexBridgeHandover::statusReported(std::uint64_t generation, CodexConnectorStatus status) {
    if (generation != statusGeneration_) return;
    serverStatus_ = std::move(status);
}

std::optional<CodexBridgeDescriptor> CodexBridgeHandover::liveDescriptor() const {
    std::optional<CodexBridgeDescriptor> descriptor;
    if (const auto& advertised = desktop_->bridgeDescriptor) descriptor = advertised();
    else if (bridgeFolder_) descriptor = CodexBridgeDescriptor::load(*bridgeFolder_);
    // 0 and negative ids name process groups, never the bridge's process.
    if (descriptor && (descriptor->pid <= 0 || !PlatformProcess::isAlive(descriptor->pid))) return std::nullopt;
    return descriptor;
}

bool CodexBridgeHandover::hasWork() const {
    const bool bridges = desktop_->desktopBridges;
    return bridges || descriptor_ || awaitingDesktop_ || failedDescriptor_;
}

bool CodexBridgeHandover::statusReady() const {
    return serverStatus_ && serverStatus_->phase == CodexConnectorStatus::Phase::ready;
}

asio::awaitable<bool> CodexBridgeHandover::handsOff() {
    auto handoff = std::dynamic_pointer_cast<CodexDesktopHandoff>(slot_.connection());
    if (!handoff) co_return true;
    const bool answer = co_await handoff->requestDesktopHandoff();
    co_return answer;
}

asio::awaitable<void> CodexBridgeHandover::check() {
    if (launching_) co_return;
    auto live = liveDescriptor();
    if (live && failedDescriptor_ && *live == *failedDescriptor_) {
        // A bridge that failed before is tried again only once it says it is ready.
        auto ready = desktop_->bridgeReady;
        const bool answer = ready ? co_await ready(*live) : co_await probeCodexBridge(*live);
        if (!answer || slot_.stopped() || launching_) co_return;
        auto again = liveDescriptor();
        if (!again || *again != *live) co_return;
    }
    const bool changed = (awaitingDesktop_ && live) || live != descriptor_;
    if (!changed) co_return;
    if (!slot_.enabled() && !usingDesktopBridge_) co_return;
    if (!co_await prepare()) co_return;
    co_await adopt(live.has_value(), live);
}

asio::awaitable<bool> CodexBridgeHandover::prepare() {
    if (slot_.stopped() || launching_) co_return false;
    launching_ = true;
    const Transition starting = slot_.starting();
    co_await starting.wait();
    if (slot_.stopped()) {
        launching_ = false;
        co_return false;
    }
    const bool handedOff = co_await handsOff();
    if (!handedOff) {
        launching_ = false;
        co_return false;
    }
    co_await tearDown();
    awaitingDesktop_ = false;
    co_return true;
}

asio::awaitable<void> CodexBridgeHandover::tearDown() {
    ++statusGeneration_;
    co_await slot_.drop();
    serverStatus_.reset();
    usingDesktopBridge_ = false;
    descriptor_.reset();
}

asio::awaitable<void> CodexBridgeHandover::adopt(bool expected, std::optional<CodexBridgeDescriptor> tried) {
    if (slot_.stopped()) {
        launching_ = false;
        co_return;
    }
    if (expected) {
        if (!launching_ && !co_await prepare()) co_return;
        int pauses = 0;
        bool failed = slot_.stopped();
        while (!failed) {
            auto live = liveDescriptor();
            if (live) {
                if (slot_.connection() && live != descriptor_) {
                    const bool handedOff = co_await handsOff();
                    if (!handedOff) {
                        failed = true;
                        break;
                    }
                    co_await tearDown();
                }
                if (slot_.stopped()) {
                    failed = true;
                    break;
                }
                awaitingDesktop_ = false;
                if (!slot_.enabled()) {
                    launching_ = false;
                    co_return;
                }
                tried = live;
                startCodex(live);
                const Transition starting = slot_.starting();
                co_await starting.wait();
                if (!slot_.stopped() && usingDesktopBridge_ && statusReady() && liveDescriptor() == descriptor_) {
                    failedDescriptor_.reset();
                    launching_ = false;
                    co_return;
                }
            }
            co_await pause(clock_, adoptionPause);
            if (++pauses >= adoptionAttempts || slot_.stopped()) {
                failed = true;
                break;
            }
        }
        // Failure exit.
        if (!(usingDesktopBridge_ && statusReady()) && !slot_.stopped()) {
            // The bridge that was tried is remembered even when no connector was built on it,
            // so an unchanged bridge is not adopted again until it says it is ready.
            failedDescriptor_ = descriptor_ ? descriptor_ : tried;
        }
        if (!slot_.stopped() && descriptor_ && slot_.connection()) {
            const bool handedOff = co_await handsOff();
            if (handedOff) co_await tearDown();
        }
    }
    // Fallback.
    launching_ = false;
    awaitingDesktop_ = false;
    if (slot_.enabled()) startCodex(expected ? std::nullopt : liveDescriptor());
    if (expected && !slot_.stopped()) awaitingDesktop_ = true;
    launching_ = false;
}

}  // namespace wendro
