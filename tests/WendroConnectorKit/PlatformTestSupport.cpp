#include "WendroConnectorKit/PlatformTestSupport.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wendro-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything removable again, in case a test took permissions away.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
}

CapturedRun runCaptured(SpawnOptions options, const std::string& input) {
    options.stdoutMode = ChildStdio::pipe();
    options.stderrMode = ChildStdio::pipe();
    if (!input.empty()) options.stdinMode = ChildStdio::pipe();
    else if (options.stdinMode.kind == ChildStdio::Kind::inherit) options.stdinMode = ChildStdio::null();
    ChildProcess child = PlatformProcess::spawn(options);
    if (child.stdinPipe) {
        std::size_t off = 0;
        while (off < input.size()) {
            ssize_t n = ::write(child.stdinPipe.get(), input.data() + off, input.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        child.stdinPipe.reset();
    }
    CapturedRun run;
    pollfd fds[2] = {{child.stdoutPipe.get(), POLLIN, 0}, {child.stderrPipe.get(), POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    run.exit = child.wait();
    return run;
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
    }
    ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string selfExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::vector<std::string> setprivArguments() {
    return {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

bool canDropPrivileges() {
    static const bool can = [] {
        if (::geteuid() != 0) return false;
        SpawnOptions o;
        o.executable = "setpriv";
        o.arguments = setprivArguments();
        o.arguments.push_back("true");
        try {
            return runCaptured(o).exit.success();
        } catch (const std::exception&) {
            return false;
        }
    }();
    return can;
}

}  // namespace wendro::test
