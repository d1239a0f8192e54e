#pragma once
// The two ways the daemon runs: a systemd user service, or a detached background process whose
// output goes to daemon.log. Every outside program goes through one injectable runner.

#include "WendroHostKit/Daemon/DaemonLog.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct ProcessResult {
    std::int32_t status = 0;
    std::string output;  // standard output and standard error together

    bool operator==(const ProcessResult&) const = default;
};

struct ServiceError : std::runtime_error {
    explicit ServiceError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

struct ServiceInstaller {
    using Environment = std::map<std::string, std::string>;
    using Runner = std::function<ProcessResult(const std::string& program, const std::vector<std::string>& arguments)>;

    enum class Mode { systemd, nohup };
    static std::string_view modeText(Mode mode) { return mode == Mode::systemd ? "systemd" : "nohup"; }

    static constexpr std::uintmax_t logSizeLimit = DaemonLog::sizeLimit;

    HostPaths paths;
    Environment environment;
    Runner run = &ServiceInstaller::runProcess;

    // Runs the program through /usr/bin/env, so PATH decides which one; status 127 when it cannot
    // be started.
    static ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments);
    // Throws ServiceError "<command> 失败（退出码 N）[：output]" for a non-zero status.
    static void check(const ProcessResult& result, const std::string& command);

    // Throws ServiceError when a value holds a control character, which no unit line can carry.
    static std::string unitText(const std::string& executable, const Environment& environment);
    // The variables copied into the unit when present and not empty, in the order of its lines.
    static const std::vector<std::string_view>& serviceEnvironmentNames();
    // An argument of a command line ("%" and "$" escaped) and the program path ("%" only).
    static std::string quoteExecArgument(std::string_view value);
    static std::string quoteExecPath(std::string_view value);
    // What follows "ExecStart=" for the program.
    static std::string execStart(std::string_view executable);
    static std::string quoteEnvironmentAssignment(std::string_view assignment);

    Mode mode() const;
    bool systemdAvailable() const { return mode() == Mode::systemd; }
    // USER (when present, even empty), else LOGNAME; when that gives nothing, the system's name
    // for this process's user.
    std::optional<std::string> userName() const;
    std::optional<bool> lingerEnabled() const;
    bool isInstalled() const;

    void installSystemd(const std::string& executable) const;
    void restartService() const;
    void stopService() const;
    bool isServiceActive() const;
    // Whether the unit file was there to remove.
    bool uninstall() const;

    void startBackground(const std::string& executable) const;
    static void rotateLog(const std::string& file, std::uintmax_t limit);
};

// Starts the program in a session of its own (no controlling terminal), stdin from /dev/null and
// stdout and stderr appended to the log file (created 0600). Not waited for. Throws
// std::system_error.
void spawnDetached(const std::string& program, const std::vector<std::string>& arguments, const std::string& logFile);

}  // namespace wendro
