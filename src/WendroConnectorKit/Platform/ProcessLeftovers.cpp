#include "WendroConnectorKit/Platform/ProcessLeftovers.hpp"

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace wendro::ProcessLeftovers {

namespace {

std::string readWhole(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<pid_t> processes() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc", error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (pid != self) out.push_back(pid);
    }
    return out;
}

bool stillRuns(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace

std::optional<std::string> bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (!std::getline(in, id) || id.empty()) return std::nullopt;
    return id;
}

bool carries(pid_t pid, const std::vector<std::string>& marks) {
    // A leading NUL, so the first variable is matched whole like the others.
    const std::string environment = '\0' + readWhole("/proc/" + std::to_string(pid) + "/environ");
    for (const auto& mark : marks) {
        const std::string entry = '\0' + std::string(PlatformProcess::runMarkVariable) + "=" + mark + '\0';
        if (environment.find(entry) != std::string::npos) return true;
    }
    return false;
}

std::vector<pid_t> carrying(const std::vector<std::string>& marks) {
    std::vector<pid_t> found;
    if (marks.empty()) return found;
    for (pid_t pid : processes())
        if (carries(pid, marks)) found.push_back(pid);
    return found;
}

std::size_t signalCarrying(const std::vector<std::string>& marks, int sig, const std::function<bool(pid_t)>& spared) {
    std::size_t signalled = 0;
    if (marks.empty()) return signalled;
    for (pid_t pid : processes()) {
        if (spared && spared(pid)) continue;
        UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!process) continue;
        // Alive after its environment was read: that environment was this process's own.
        if (!carries(pid, marks) || !stillRuns(process.get())) continue;
        if (::syscall(SYS_pidfd_send_signal, process.get(), sig, nullptr, 0) == 0) ++signalled;
    }
    return signalled;
}

}  // namespace wendro::ProcessLeftovers
