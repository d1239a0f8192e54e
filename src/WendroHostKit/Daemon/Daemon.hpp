#pragma once
// `wendro daemon`: single instance, pid file, admin socket, signals and an orderly shutdown.

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Runtime/DoneSignal.hpp"
#include "WendroHostKit/Admin/AdminRequest.hpp"
#include "WendroHostKit/Admin/AdminResponse.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wendro {

class AgentHost;
class AgentSettings;
class AdminServer;
class DaemonLeftovers;
class HostConnectorControl;
class HostLifecycle;
class InstanceLock;
class MainContext;
struct StatusSources;
struct URL;

class Daemon : public std::enable_shared_from_this<Daemon> {
public:
    using Environment = HostPaths::Environment;

    static constexpr double lockWait = 1.0;
    static constexpr double watchdogSeconds = 6.0 + 2.0;
    // A stop still running then ends the relay session at once: its close (at most 2 s) and the
    // record of what the relay confirmed fit before the watchdog.
    static constexpr double relayDeadlineSeconds = 5.0;

    Daemon(HostPaths paths, Environment environment, bool background);
    ~Daemon();

    // Start-up in its fixed order, then serves the main context for ever.
    [[noreturn]] void run();

    // The daemon's own lines, in the one log line form (area "daemon").
    static const PlatformLogger& log();

    // What the admin socket answers; on the main context.
    boost::asio::awaitable<AdminResponse> handle(AdminRequest request);
    // Below the clients' waits (5 s for status requests, AdminClient::longRequestWait for the
    // others), so the server's own time-out text reaches the user rather than the client's.
    static double handlerTimeout(const AdminRequest& request);

    void shutdown(const std::string& reason);

    // WENDRO_RELAY_URL when present and not empty.
    static std::optional<std::string> relayOverride(const Environment& environment);

    // Builders of the answers.
    static HostStatus makeStatus(const StatusSources& sources, const AgentSettings& settings, bool relayLocked);
    static HostSettings makeSettings(const AgentSettings& settings, const std::string& home);
    // None on success; else the text for the answer.
    static std::optional<std::string> applySettingsUpdate(const SettingsUpdate& update, HostConnectorControl& control,
                                                          const HostLifecycle& lifecycle, AgentSettings& settings);
    static std::pair<std::vector<PhoneTaskInfo>, std::map<std::string, std::int64_t>> makePhoneTasks(
        const std::vector<TaskRecord>& tasks);
    static std::string relayKey(const URL& url);
    static bool sameRelay(const URL& a, const URL& b);

    // The host's parts; built by makeHost.
    struct Assembly;

private:
    void makeHost();
    static boost::asio::awaitable<void> start(std::shared_ptr<Daemon> self);
    boost::asio::awaitable<void> recordRun();
    static boost::asio::awaitable<void> finishShutdown(std::shared_ptr<Daemon> self);
    AdminResponse shutdownAfterAnswer();

    HostPaths paths_;
    Environment environment_;
    bool background_;
    std::unique_ptr<MainContext> main_;
    std::unique_ptr<Assembly> assembly_;
    std::shared_ptr<AgentHost> host_;
    std::unique_ptr<AdminServer> admin_;
    std::unique_ptr<InstanceLock> lock_;
    std::shared_ptr<DaemonLeftovers> leftovers_;
    DoneSignal recorded_;  // the run's record and pid file written
    bool stopping_ = false;
};

}  // namespace wendro
