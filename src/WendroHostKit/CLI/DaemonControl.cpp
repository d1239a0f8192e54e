#include "WendroHostKit/CLI/DaemonControl.hpp"

#include "WendroProtocol/RelayEnvironment.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroHostKit/Admin/AdminSocket.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

}  // namespace

AdminResponse DaemonControl::request(const AdminRequest& request, double timeoutSeconds) const {
    AdminResponse response = AdminClient::sendToCandidates(request, paths.adminSocketCandidates(), timeoutSeconds);
    if (response.isNotUnderstood()) throw AdminClient::Failure::unsupportedRequest();
    if (response.ok) return response;
    if (response.error && response.code == AdminResponse::unknownConnectorCode)
        throw AdminClient::Failure::badInput(*response.error);
    throw AdminClient::Failure::io(response.error.value_or("后台报错"));
}

std::optional<HostStatus> DaemonControl::waitForReady(double timeoutSeconds, const std::function<void()>& slow) const {
    const auto deadline = deadlineAfter(timeoutSeconds);
    const auto slowAfter = deadlineAfter(3);
    bool saidSlow = !slow;
    std::optional<HostStatus> latest;
    for (;;) {
        if (!saidSlow && Clock::now() >= slowAfter) {
            saidSlow = true;
            slow();
        }
        try {
            AdminResponse response = AdminClient::sendToCandidates(AdminRequest::make(AdminRequest::Kind::status),
                                                                   paths.adminSocketCandidates(), 3);
            if (response.ok && response.status) {
                if (response.status->ready || response.status->lastError) return response.status;
                latest = response.status;
            }
        } catch (const AdminClient::Failure&) {
            // No answer yet.
        }
        pause(0.2);
        if (Clock::now() >= deadline) return latest;
    }
}

std::optional<HostStatus> DaemonControl::waitForStatus(double timeoutSeconds,
                                                       const std::function<bool(const HostStatus&)>& wanted) const {
    const auto deadline = deadlineAfter(timeoutSeconds);
    for (;;) {
        try {
            AdminResponse response = AdminClient::sendToCandidates(AdminRequest::make(AdminRequest::Kind::status),
                                                                   paths.adminSocketCandidates(), 3);
            if (response.ok && response.status && wanted(*response.status)) return response.status;
        } catch (const AdminClient::Failure&) {
            // Asked again.
        }
        if (Clock::now() >= deadline) return std::nullopt;
        pause(0.2);
    }
}

InstanceLock::State DaemonControl::probeLock(const std::string& lockFile) {
    UniqueFd fd(::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return InstanceLock::State::free();
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return InstanceLock::State::free();
    }
    return InstanceLock::State::heldBy(InstanceLock::readPid(fd.get()));
}

bool DaemonControl::waitForLockRelease(const std::string& lockFile, double timeoutSeconds, double intervalSeconds) {
    const auto deadline = deadlineAfter(timeoutSeconds);
    for (;;) {
        const InstanceLock::State state = probeLock(lockFile);
        if (!state.held) return true;
        // The kernel drops the lock with its holder; a pid that no longer exists means a lock
        // about to go.
        if (state.pid && ::kill(*state.pid, 0) != 0 && errno != EPERM) return true;
        if (Clock::now() >= deadline) return false;
        pause(intervalSeconds);
    }
}

bool DaemonControl::isOwnDaemon(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const auto status = AtomicFile::read(base + "/status");
    if (!status) return false;
    // "Uid:\t<real>\t<effective>\t..."
    const auto at = status->find("\nUid:");
    if (at == std::string::npos) return false;
    std::istringstream uids(status->substr(at + 5));
    long real = -1;
    uids >> real;
    if (real != static_cast<long>(::getuid())) return false;

    const auto cmdline = AtomicFile::read(base + "/cmdline");
    if (!cmdline) return false;
    std::vector<std::string> words;
    std::string word;
    for (char c : *cmdline) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (words.size() < 2 || words[1] != "daemon") return false;

    std::error_code error;
    std::string exe = std::filesystem::read_symlink(base + "/exe", error).string();
    if (error) return false;
    // A program replaced by an update still runs from its old, unlinked file.
    constexpr std::string_view deleted = " (deleted)";
    if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    return std::filesystem::path(exe).filename().string().starts_with("wendro");
}

std::optional<bool> DaemonControl::runsProgramFile(const std::string& program) const {
    const InstanceLock::State state = probeLock(paths.lockFile());
    if (!state.held || !state.pid || !isOwnDaemon(*state.pid)) return std::nullopt;
    // The link of /proc leads to the file the process runs, even one deleted since.
    struct stat running {
    }, installed{};
    if (::stat(("/proc/" + std::to_string(*state.pid) + "/exe").c_str(), &running) != 0) return std::nullopt;
    if (::stat(program.c_str(), &installed) != 0) return std::nullopt;
    return running.st_dev == installed.st_dev && running.st_ino == installed.st_ino;
}

bool DaemonControl::stopDaemon(double timeoutSeconds) const {
    const std::string lockFile = paths.lockFile();
    if (!probeLock(lockFile).held) return true;
    try {
        request(AdminRequest::make(AdminRequest::Kind::shutdown), 5);
    } catch (const AdminClient::Failure&) {
        // The lock decides below.
    }
    if (waitForLockRelease(lockFile, timeoutSeconds, 0.1)) return true;
    const InstanceLock::State state = probeLock(lockFile);
    if (state.held && state.pid && *state.pid >= 2 && *state.pid != ::getpid() && isOwnDaemon(*state.pid)) {
        ::kill(*state.pid, SIGKILL);
    }
    return waitForLockRelease(lockFile, 3, 0.1);
}

DaemonControl::RestartOutcome DaemonControl::restart(const std::string& executable, const std::string& expectedVersion) const {
    const bool systemdRoute = installer.isInstalled() && installer.systemdAvailable();
    try {
        if (systemdRoute) {
            if (InstanceLock::probe(paths.lockFile()).held && !installer.isServiceActive()) {
                if (!stopDaemon(10)) return ServiceError("旧的后台进程没有退出");
            }
            installer.restartService();
        } else {
            if (!stopDaemon(10)) return ServiceError("旧的后台进程没有退出");
            installer.startBackground(executable);
        }
    } catch (const ServiceError& error) {
        return error;
    } catch (const std::exception& error) {
        return ServiceError(error.what());
    }
    std::optional<HostStatus> status = waitForReady(15);
    if (!status) return ServiceError("新的后台没有在 " + std::to_string(15) + " 秒内起来。看看日志：wendro logs");
    if (status->version == expectedVersion) return *status;
    return ServiceError("后台报的版本是 " + (status->version.empty() ? std::string("旧版本") : status->version) + "，不是 " +
                        expectedVersion);
}

RelayArguments RelayArguments::parse(const std::vector<std::string>& arguments) {
    RelayArguments parsed;
    std::vector<std::string> rest;
    for (const auto& argument : arguments) {
        if (argument == "--unpair") {
            parsed.unpair = true;
        } else {
            rest.push_back(argument);
        }
    }
    if (rest.empty()) {
        parsed.kind = parsed.unpair ? Kind::invalid : Kind::show;
        return parsed;
    }
    if (rest.size() >= 2 || rest.front().starts_with("-")) return {Kind::invalid, {}, parsed.unpair};
    const std::string lower = UnicodeText::asciiLowercased(rest.front());
    if (lower == "prod" || lower == "production") {
        parsed.url = std::string(RelayEndpoint::production);
    } else if (lower == "test") {
        parsed.url = std::string(RelayEndpoint::test);
    } else {
        parsed.url = rest.front();
    }
    parsed.kind = Kind::set;
    return parsed;
}

}  // namespace wendro
