#pragma once
// Composite operations on the daemon for the host commands and self-update: a request whose
// refusal becomes a failure, stopping whatever daemon runs, restarting it by the current mode and
// waiting until it answers. Every operation blocks its thread.

#include "WendroHostKit/Admin/AdminRequest.hpp"
#include "WendroHostKit/Admin/AdminResponse.hpp"
#include "WendroHostKit/CLI/ServiceInstaller.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"
#include "WendroHostKit/Daemon/InstanceLock.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <sys/types.h>

namespace wendro {

struct DaemonControl {
    using Environment = std::map<std::string, std::string>;
    using RestartOutcome = std::variant<HostStatus, ServiceError>;

    HostPaths paths;
    Environment environment;
    ServiceInstaller installer;

    static DaemonControl make(const HostPaths& paths, const Environment& environment) {
        return {paths, environment, ServiceInstaller{paths, environment}};
    }

    // Throws AdminClient::Failure: not running, too old (unsupportedRequest), or the daemon's text.
    AdminResponse request(const AdminRequest& request, double timeoutSeconds) const;
    // The first status that is ready or carries an error; at the deadline the last one seen.
    // `slow`, when given, is called once when no such status came within 3 seconds.
    std::optional<HostStatus> waitForReady(double timeoutSeconds, const std::function<void()>& slow = {}) const;
    // The first status that `wanted` accepts; at the deadline none.
    std::optional<HostStatus> waitForStatus(double timeoutSeconds, const std::function<bool(const HostStatus&)>& wanted) const;
    RestartOutcome restart(const std::string& executable, const std::string& expectedVersion) const;
    // True when no daemon holds the lock any more.
    bool stopDaemon(double timeoutSeconds) const;

    static bool waitForLockRelease(const std::string& lockFile, double timeoutSeconds, double intervalSeconds);
    // Whether a daemon holds the lock, found with a shared lock attempt, so that a daemon starting
    // at the same moment never finds the file locked by us.
    static InstanceLock::State probeLock(const std::string& lockFile);
    // Whether the process is a `wendro daemon` of this user (its /proc entry), the only kind of
    // process the stop may kill.
    static bool isOwnDaemon(pid_t pid);
    // Whether the daemon holding the lock runs the file now at `program`; false when that file
    // was replaced since it started (a rebuild installed, the same version or not). None when it
    // cannot tell: no daemon, no pid, or no /proc entry to read.
    std::optional<bool> runsProgramFile(const std::string& program) const;
};

struct RelayArguments {
    enum class Kind { show, invalid, set };
    Kind kind = Kind::show;
    std::string url{};
    bool unpair = false;

    bool operator==(const RelayArguments&) const = default;
    static RelayArguments parse(const std::vector<std::string>& arguments);
};

}  // namespace wendro
