#include "WendroAgentCore/Orchestration/CodexBridgeHandover.hpp"

#include "WendroAgentCore/Orchestration/CodexBridgeProbe.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include <exception>
#include <utility>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::model); }

asio::awaitable<void> pause(Clock& clock, std::chrono::milliseconds duration) {
    try {
        co_await clock.sleepFor(duration);
    } catch (const std::exception&) {
        // A pause cut short by cancellation ends normally.
    }
}

}  // namespace

CodexBridgeHandover::CodexBridgeHandover(Owner& owner, const CodexDesktop* desktop,
                                         std::optional<std::filesystem::path> bridgeFolder, Clock& clock)
    : owner_(owner), desktop_(desktop), bridgeFolder_(std::move(bridgeFolder)), clock_(clock) {}

void CodexBridgeHandover::connectorBuilt(bool built, std::optional<CodexBridgeDescriptor> bridge, std::uint64_t generation) {
    if (!built) {
        if (!binaryMissing_) {
            log().error("未找到 codex 可执行文件，无法执行命令，只能只读展示");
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
    if (!desktop_) return std::nullopt;
    std::optional<CodexBridgeDescriptor> descriptor;
    if (const auto& advertised = desktop_->bridgeDescriptor) descriptor = advertised();
    else if (bridgeFolder_) descriptor = CodexBridgeDescriptor::load(*bridgeFolder_);
    // 0 and negative ids name process groups, never the bridge's process.
    if (descriptor && (descriptor->pid <= 0 || !PlatformProcess::isAlive(descriptor->pid))) return std::nullopt;
    return descriptor;
}

bool CodexBridgeHandover::hasWork() const {
    const bool bridges = desktop_ && desktop_->desktopBridges;
    return bridges || descriptor_ || awaitingDesktop_ || failedDescriptor_;
}

bool CodexBridgeHandover::statusReady() const {
    return serverStatus_ && serverStatus_->phase == CodexConnectorStatus::Phase::ready;
}

asio::awaitable<bool> CodexBridgeHandover::handsOff() {
    auto handoff = std::dynamic_pointer_cast<CodexDesktopHandoff>(owner_.codexConnection());
    if (!handoff) co_return true;
    const bool answer = co_await handoff->requestDesktopHandoff();
    co_return answer;
}

asio::awaitable<void> CodexBridgeHandover::check() {
    if (launching_ || !desktop_) co_return;
    auto live = liveDescriptor();
    if (live && failedDescriptor_ && *live == *failedDescriptor_) {
        // A bridge that failed before is tried again only once it says it is ready.
        auto ready = desktop_->bridgeReady;
        const bool answer = ready ? co_await ready(*live) : co_await probeCodexBridge(*live);
        if (!answer || owner_.handoverStopped() || launching_) co_return;
        auto again = liveDescriptor();
        if (!again || *again != *live) co_return;
    }
    const bool changed = (awaitingDesktop_ && live) || live != descriptor_;
    if (!changed) co_return;
    if (!owner_.codexEnabled() && !usingDesktopBridge_) co_return;
    if (!co_await prepare()) co_return;
    co_await adopt(live.has_value(), live);
}

asio::awaitable<bool> CodexBridgeHandover::prepare() {
    if (owner_.handoverStopped() || launching_) co_return false;
    launching_ = true;
    const Transition starting = owner_.codexStarting();
    co_await starting.wait();
    if (owner_.handoverStopped()) {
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
    co_await owner_.dropCodexConnector();
    serverStatus_.reset();
    usingDesktopBridge_ = false;
    descriptor_.reset();
}

asio::awaitable<void> CodexBridgeHandover::adopt(bool expected, std::optional<CodexBridgeDescriptor> tried) {
    if (owner_.handoverStopped()) {
        launching_ = false;
        co_return;
    }
    if (expected) {
        if (!launching_ && !co_await prepare()) co_return;
        int pauses = 0;
        bool failed = owner_.handoverStopped();
        while (!failed) {
            auto live = liveDescriptor();
            if (live) {
                if (owner_.codexConnection() && live != descriptor_) {
                    const bool handedOff = co_await handsOff();
                    if (!handedOff) {
                        failed = true;
                        break;
                    }
                    co_await tearDown();
                }
                if (owner_.handoverStopped()) {
                    failed = true;
                    break;
                }
                awaitingDesktop_ = false;
                if (!owner_.codexEnabled()) {
                    launching_ = false;
                    co_return;
                }
                tried = live;
                owner_.startCodex(live);
                const Transition starting = owner_.codexStarting();
                co_await starting.wait();
                if (!owner_.handoverStopped() && usingDesktopBridge_ && statusReady() && liveDescriptor() == descriptor_) {
                    failedDescriptor_.reset();
                    launching_ = false;
                    co_return;
                }
            }
            co_await pause(clock_, adoptionPause);
            if (++pauses >= adoptionAttempts || owner_.handoverStopped()) {
                failed = true;
                break;
            }
        }
        // Failure exit.
        if (!(usingDesktopBridge_ && statusReady()) && !owner_.handoverStopped()) {
            // The bridge that was tried is remembered even when no connector was built on it,
            // so an unchanged bridge is not adopted again until it says it is ready.
            failedDescriptor_ = descriptor_ ? descriptor_ : tried;
        }
        if (!owner_.handoverStopped() && descriptor_ && owner_.codexConnection()) {
            const bool handedOff = co_await handsOff();
            if (handedOff) co_await tearDown();
        }
    }
    // Fallback.
    launching_ = false;
    awaitingDesktop_ = false;
    if (owner_.codexEnabled()) owner_.startCodex(expected ? std::nullopt : liveDescriptor());
    if (expected && !owner_.handoverStopped()) awaitingDesktop_ = true;
    launching_ = false;
}

}  // namespace wendro
