#include "WendroAgentCore/Workspace/WorkspaceService.hpp"

#include "WendroAgentCore/Workspace/WorkspaceTrash.hpp"
#include "WendroAgentCore/Workspace/WorkspaceTunnelHandler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <stdexcept>

namespace wendro {

namespace {

constexpr auto jobTimeout = std::chrono::seconds(20);
constexpr std::int64_t jobsInFlight = 8;

bool isWorkspaceOrigin(const PreviewOrigin& origin) {
    const auto* inProcess = std::get_if<InProcessOrigin>(&origin.value);
    return inProcess && inProcess->key == WorkspaceService::previewKey;
}

}  // namespace

std::shared_ptr<WorkspaceService> WorkspaceService::make(const asio::any_io_executor& executor, Options options) {
    std::shared_ptr<WorkspaceService> service(new WorkspaceService(executor));
    if (!options.clock) throw std::invalid_argument("WorkspaceService: the clock is missing");
    Clock& clock = *options.clock;
    service->clock_ = &clock;
    service->previews_ = std::move(options.previews);
    service->sealing_ = std::make_shared<RemoteControlSealing>(clock, std::move(options.replayFloorFile));
    service->arm_ = std::make_shared<WorkspaceArm>(clock);
    service->uploads_ = std::make_shared<WorkspaceUploads>(executor, clock, std::chrono::seconds(60), WorkspaceUploads::Hooks{},
                                                           std::move(options.uploadJournal));
    service->uploads_->sweepLeftovers();  // what a crash of the last run left in the user's folders
    service->home_ = options.home;
    service->platform_ = options.platform;
    if (options.terminalFactory) {
        service->terminals_ = std::make_shared<TerminalSessions>(
            executor, *options.terminalFactory, std::make_shared<WorkspaceBlockingExecutor>(jobTimeout, jobsInFlight, clock),
            TerminalSessions::Configuration{}, clock);
        auto count = service->liveTerminals_;
        auto observer = [count, told = std::move(options.terminalCountChanged)](std::size_t n) {
            count->store(n);
            if (told) told(n);
        };
        // A single hop onto the terminals' strand that ends at once; nothing waits for it.
        asio::co_spawn(executor, service->terminals_->setObserver(std::move(observer)), asio::detached);
    }
    WorkspaceFiles::Trasher trasher = options.trasher ? std::move(options.trasher)
                                                      : WorkspaceFiles::Trasher([clock = &clock](const std::string& path) {
                                                            WorkspaceTrash::trashWithDefaults(path, *clock);
                                                        });
    const bool hasTerminals = service->terminals_ != nullptr;
    service->endpoints_.emplace(WorkspaceEndpoints::Parts{
        .sealing = service->sealing_,
        .arm = service->arm_,
        .files = WorkspaceFiles(std::move(trasher)),
        .uploads = service->uploads_,
        .git = options.git ? std::move(*options.git) : WorkspaceGitMarks(WorkspaceGitMarks::defaultGitRun(), options.home),
        .executor = std::make_shared<WorkspaceBlockingExecutor>(jobTimeout, jobsInFlight, clock),
        .terminals = service->terminals_,
        .terminalQueueLimit = WorkspaceEndpoints::defaultTerminalQueueLimit,
        .status = [arm = service->arm_, hasTerminals, home = options.home,
                   platform = options.platform] { return statusOf(*arm, hasTerminals, home, platform); },
        .clock = &clock,
    });
    return service;
}

WorkspaceStatus WorkspaceService::statusOf(const WorkspaceArm& arm, bool terminals, const std::string& home,
                                           const std::string& platform) {
    WorkspaceStatus status;
    std::vector<std::string> features{"files"};
    if (terminals) features.emplace_back("terminal");
    status.features = std::move(features);
    if (auto until = arm.armedUntil()) {
        status.armed = true;
        status.armedUntil = std::chrono::duration_cast<std::chrono::milliseconds>(until->time_since_epoch()).count();
    }
    status.home = home;
    status.platform = platform;
    return status;
}

WorkspaceStatus WorkspaceService::status() const { return statusOf(*arm_, terminals_ != nullptr, home_, platform_); }

// Every tunnel connection of the workspace preview gets a handler of its own over a copy of the
// routes; the routes hold the service's parts, not the service.
InProcessOrigin WorkspaceService::origin() const {
    auto routes = *endpoints_;
    auto factory = [executor = executor_, routes = std::move(routes),
                    clock = clock_](std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
        return WorkspaceTunnelHandler::make(executor, std::move(sink), routes, *clock);
    };
    return InProcessOrigin{std::string(previewKey), std::move(factory)};
}

// ---------------------------------------------------------------------------------------------
// Gate

asio::awaitable<void> WorkspaceService::acquire() { return onActor(acquireHere()); }

asio::awaitable<void> WorkspaceService::acquireHere() { co_await gate_.acquire(); }

void WorkspaceService::release() {
    postToActor([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->gate_.release();
    });
}

// ---------------------------------------------------------------------------------------------
// Enabling

asio::awaitable<Artifact> WorkspaceService::enable(std::string taskId, std::optional<std::string> title) {
    return onActor(enableHere(std::move(taskId), std::move(title)));
}

asio::awaitable<Artifact> WorkspaceService::enableHere(std::string taskId, std::optional<std::string> title) {
    auto self = shared_from_this();
    co_await gate_.acquire();
    std::exception_ptr failure;
    std::optional<Artifact> artifact;
    try {
        if (!sealing_->hasKey()) throw Failure(std::string(noPairingKeyMessage));
        if (!previews_) throw std::logic_error("the workspace service has no preview sharing");
        artifact = co_await reusableHere(taskId);
        if (artifact) {
            sharedPreviewId_ = artifact->id;
        } else {
            Artifact shared = co_await previews_->share(taskId, PreviewOrigin::inProcess(origin()),
                                                        title.value_or(std::string(defaultPreviewTitle)));
            shared.remoteControl = true;
            sharedPreviewId_ = shared.id;
            sharedArtifacts_[shared.id] = shared;
            artifact = std::move(shared);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    gate_.release();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*artifact);
}

asio::awaitable<std::optional<Artifact>> WorkspaceService::workspacePreviewArtifacts(std::string taskId) {
    return onActor(reusableHere(std::move(taskId)));
}

asio::awaitable<std::optional<Artifact>> WorkspaceService::reusableHere(std::string taskId) {
    auto self = shared_from_this();
    std::vector<ActivePreview> kept;
    if (previews_)
        for (auto& preview : co_await previews_->activePreviews())
            if (isWorkspaceOrigin(preview.origin)) kept.push_back(std::move(preview));
    std::erase_if(sharedArtifacts_, [&](const auto& entry) {
        return std::none_of(kept.begin(), kept.end(), [&](const ActivePreview& p) { return p.previewId == entry.first; });
    });
    const auto deadline = clock_->now() + reuseMargin;
    for (const auto& preview : kept) {
        if (preview.taskId != taskId || preview.expiresAt <= deadline) continue;
        auto found = sharedArtifacts_.find(preview.previewId);
        if (found == sharedArtifacts_.end()) co_return std::nullopt;
        co_return found->second;
    }
    co_return std::nullopt;
}

asio::awaitable<std::vector<std::string>> WorkspaceService::workspacePreviews() { return onActor(previewsHere()); }

asio::awaitable<std::vector<std::string>> WorkspaceService::previewsHere() {
    auto self = shared_from_this();
    std::vector<std::string> ids;
    if (previews_)
        for (const auto& preview : co_await previews_->activePreviews())
            if (isWorkspaceOrigin(preview.origin)) ids.push_back(preview.previewId);
    co_return ids;
}

// ---------------------------------------------------------------------------------------------
// Disabling

asio::awaitable<void> WorkspaceService::disable(bool endTerminalsToo) { return onActor(disableHere(endTerminalsToo)); }

asio::awaitable<void> WorkspaceService::disableHere(bool endTerminalsToo) {
    auto self = shared_from_this();
    auto ids = co_await previewsHere();
    if (sharedPreviewId_ && std::find(ids.begin(), ids.end(), *sharedPreviewId_) == ids.end()) ids.push_back(*sharedPreviewId_);
    if (previews_)
        for (const auto& id : ids) co_await previews_->stop(id);
    sharedPreviewId_.reset();
    sharedArtifacts_.clear();
    arm_->set(false);
    if (endTerminalsToo && terminals_) co_await terminals_->closeAll();
    uploads_->cancelAll();
}

asio::awaitable<void> WorkspaceService::disarmAndDisable() {
    arm_->set(false);
    co_await acquire();
    std::exception_ptr failure;
    try {
        co_await disable(true);
    } catch (...) {
        failure = std::current_exception();  // cancelled: the gate still passes on
    }
    release();
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> WorkspaceService::disableExclusively() { return onActor(disableExclusivelyHere()); }

asio::awaitable<void> WorkspaceService::disableExclusivelyHere() {
    auto self = shared_from_this();
    co_await gate_.acquire();
    std::exception_ptr failure;
    try {
        if ((co_await previewsHere()).empty()) co_await disableHere(false);
    } catch (...) {
        failure = std::current_exception();
    }
    gate_.release();
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> WorkspaceService::endTerminals() {
    if (terminals_) co_await terminals_->closeAll();
}

asio::awaitable<Artifact> WorkspaceService::enableRemoteControl() { return enable("", std::nullopt); }

asio::awaitable<void> WorkspaceService::disableRemoteControl() { return disarmAndDisable(); }

}  // namespace wendro
