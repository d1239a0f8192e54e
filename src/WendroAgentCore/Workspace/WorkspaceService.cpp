#include "WendroAgentCore/Workspace/WorkspaceService.hpp"

#include "WendroAgentCore/Workspace/WorkspaceTrash.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace wendro {

namespace {

constexpr auto jobTimeout = std::chrono::seconds(20);
constexpr std::int64_t jobsInFlight = 8;

}  // namespace

std::shared_ptr<WorkspaceService> WorkspaceService::make(const asio::any_io_executor& executor, Options options) {
    std::shared_ptr<WorkspaceService> service(new WorkspaceService());
    Clock& clock = *options.clock;
    service->sealing_ = std::make_shared<RemoteControlSealing>(clock);
    service->arm_ = std::make_shared<WorkspaceArm>(clock);
    service->uploads_ = std::make_shared<WorkspaceUploads>(executor, clock, std::chrono::seconds(60));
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
        asio::co_spawn(executor, service->terminals_->setObserver(std::move(observer)), asio::detached);
    }
    WorkspaceFiles::Trasher trasher =
        options.trasher ? std::move(options.trasher) : WorkspaceFiles::Trasher(WorkspaceTrash::trashWithDefaults);
    const bool hasTerminals = service->terminals_ != nullptr;
    service->endpoints_.emplace(WorkspaceEndpoints::Parts{
        .sealing = service->sealing_,
        .arm = service->arm_,
        .files = WorkspaceFiles(std::move(trasher)),
        .uploads = service->uploads_,
        .git = options.git ? std::move(*options.git)
                           : WorkspaceGitMarks(WorkspaceGitMarks::defaultGitRun(), options.home),
        .executor = std::make_shared<WorkspaceBlockingExecutor>(jobTimeout, jobsInFlight, clock),
        .terminals = service->terminals_,
        .terminalQueueLimit = WorkspaceEndpoints::defaultTerminalQueueLimit,
        .status = [arm = service->arm_, hasTerminals, home = options.home, platform = options.platform] {
            return statusOf(*arm, hasTerminals, home, platform);
        },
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
        status.armedUntil =
            std::chrono::duration_cast<std::chrono::milliseconds>(until->time_since_epoch()).count();
    }
    status.home = home;
    status.platform = platform;
    return status;
}

WorkspaceStatus WorkspaceService::status() const { return statusOf(*arm_, terminals_ != nullptr, home_, platform_); }

asio::awaitable<void> WorkspaceService::disable(bool endTerminalsToo) {
    arm_->set(false);
    if (endTerminalsToo) co_await endTerminals();
    uploads_->cancelAll();
}

asio::awaitable<void> WorkspaceService::endTerminals() {
    if (terminals_) co_await terminals_->closeAll();
}

}  // namespace wendro
