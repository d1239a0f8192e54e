#include "WendroAgentCore/Orchestration/PermissionInspection.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace wendro {

namespace {

asio::awaitable<PermissionInspection::Notice> inspectThrough(std::weak_ptr<PermissionInspection> weak) {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    co_return co_await self->inspect();
}

bool samePairing(const RelayCredentials& a, const RelayCredentials& b) {
    return a.agentId == b.agentId && a.agentToken == b.agentToken && a.relayURL == b.relayURL;
}

}  // namespace

std::shared_ptr<PermissionInspection> PermissionInspection::make(Clock& clock, Capture capture, Upload upload, HostView host) {
    return std::shared_ptr<PermissionInspection>(
        new PermissionInspection(clock, std::move(capture), std::move(upload), std::move(host)));
}

PermissionInspection::PermissionInspection(Clock& clock, Capture capture, Upload upload, HostView host)
    : clock_(clock), capture_(std::move(capture)), upload_(std::move(upload)), host_(std::move(host)) {}

PermissionInspection::Inspector PermissionInspection::renew() {
    ++generation_;
    if (inspection_) *inspection_->cancelled = true;
    inspection_.reset();
    notices_.clear();
    if (host_.shuttingDown() || !host_.credentials() || !capture_) return nullptr;
    std::weak_ptr<PermissionInspection> weak = weak_from_this();
    return [weak] { return inspectThrough(weak); };
}

asio::awaitable<PermissionInspection::Notice> PermissionInspection::inspect() {
    if (host_.shuttingDown() || !capture_) co_return std::nullopt;
    auto credentials = host_.credentials();
    if (!credentials) co_return std::nullopt;
    if (!inspection_) {
        // One capture at a time: later callers wait for this one's notice.
        Inspection started{{}, std::make_shared<Notice>(), std::make_shared<bool>(false)};
        const auto executor = co_await asio::this_coro::executor;
        started.task = Transition::spawn(
            executor, "permission.inspect",
            runInspection(weak_from_this(), *credentials, generation_, started.result, started.cancelled));
        inspection_ = started;
    }
    const Inspection awaited = *inspection_;
    const std::uint64_t generation = generation_;
    co_await awaited.task.wait();
    if (generation_ == generation && inspection_ && inspection_->task == awaited.task) inspection_.reset();
    co_return *awaited.result;
}

asio::awaitable<void> PermissionInspection::runInspection(std::weak_ptr<PermissionInspection> weak,
                                                          RelayCredentials credentials, std::uint64_t generation,
                                                          std::shared_ptr<Notice> out, std::shared_ptr<bool> cancelled) {
    auto self = weak.lock();
    if (!self) co_return;
    *out = co_await self->capturePermissionNotice(std::move(credentials), generation, cancelled);
}

bool PermissionInspection::stillCurrent(const RelayCredentials& started, std::uint64_t generation,
                                        const bool& cancelled) const {
    if (cancelled || host_.shuttingDown()) return false;
    auto now = host_.credentials();
    return now && samePairing(*now, started) && generation_ == generation;
}

asio::awaitable<PermissionInspection::Notice> PermissionInspection::capturePermissionNotice(RelayCredentials credentials,
                                                                                            std::uint64_t generation,
                                                                                            std::shared_ptr<bool> cancelled) {
    auto self = shared_from_this();  // the host may let go while the capture runs
    std::optional<SystemPermissionCapture> capture = co_await capture_();
    if (!capture || !stillCurrent(credentials, generation, *cancelled)) co_return std::nullopt;

    const auto now = clock_.now();
    std::erase_if(notices_, [&](const auto& entry) { return entry.second.at <= now - noticeLifetime; });
    const bool hasPNG = capture->png && !capture->png->empty();
    if (auto cached = notices_.find(capture->id);
        cached != notices_.end() && (cached->second.notice.screenshot || !capture->png))
        co_return cached->second.notice;

    SystemPermissionNotice notice{capture->id, capture->detectedAt,
                                  std::string(UnicodeText::characterPrefix(capture->dialogText, maxDialogCharacters)),
                                  std::nullopt};
    if (hasPNG && capture->png->size() <= maxScreenshotBytes) {
        const std::string name = RandomID::make(16);
        try {
            const ArtifactUploadResponse uploaded = co_await upload_(credentials, name, *capture->png);
            notice.screenshot = Artifact{.id = name,
                                         .kind = ArtifactKind::image,
                                         .title = "系统授权弹窗",
                                         .createdAt = capture->detectedAt,
                                         .contentType = "image/png",
                                         .size = uploaded.size,
                                         .expiresAt = uploaded.expiresAt};
        } catch (const std::exception&) {
            // The notice goes to the phone without its screenshot.
        }
        if (!stillCurrent(credentials, generation, *cancelled)) co_return std::nullopt;
    }

    if (notices_.size() >= maxNotices) {
        auto oldest = std::min_element(notices_.begin(), notices_.end(),
                                       [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        notices_.erase(oldest);
    }
    notices_[capture->id] = Cached{notice, clock_.now()};
    co_return notice;
}

}  // namespace wendro
