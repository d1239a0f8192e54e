#include "WendroAgentCore/Previews/DevServerSupervisor.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/AwaitOn.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroAgentCore/Previews/PreviewOrigin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wendro {

namespace asio = boost::asio;

namespace {

const PlatformLogger& log() { return logger(LogArea::devserver); }

std::string systemError(int error) { return std::strerror(error); }

// ESC [ params intermediates final, ESC ] ... (BEL | ESC \), or ESC and one character 0x40-0x5F.
std::string withoutEscapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '\x1b' || i + 1 >= s.size()) {
            out += s[i++];
            continue;
        }
        const char next = s[i + 1];
        if (next == '[') {
            std::size_t j = i + 2;
            while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3f) ++j;
            while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
            if (j < s.size() && s[j] >= 0x40 && s[j] <= 0x7e) {
                i = j + 1;
                continue;
            }
        } else if (next == ']') {
            std::size_t j = i + 2;
            while (j < s.size() && s[j] != '\x07' && s[j] != '\x1b') ++j;
            if (j < s.size() && s[j] == '\x07') {
                i = j + 1;
                continue;
            }
            if (j + 1 < s.size() && s[j] == '\x1b' && s[j + 1] == '\\') {
                i = j + 2;
                continue;
            }
        }
        if (next >= 0x40 && next <= 0x5f) {
            i += 2;
            continue;
        }
        out += s[i++];
    }
    return out;
}

std::optional<std::string> loginShell() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_shell)
        return std::nullopt;
    std::string shell = found->pw_shell;
    if (shell.empty()) return std::nullopt;
    return shell;
}

// Whether some process of the group is not a zombie, from /proc/<pid>/stat. A process that ends
// while the folder is read (its file gone, or its read failing with ESRCH) is no member; nothing
// here throws, so a stop always goes on to its SIGKILL.
bool hasLiveMember(pid_t group) {
    std::error_code ec;
    for (std::filesystem::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = AtomicFile::read(entry->path() / "stat");
        if (!stat) continue;
        const std::string& text = *stat;
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) continue;
        std::istringstream fields(text.substr(close + 2));
        char state = 0;
        long parent = 0, pgrp = 0;
        if (!(fields >> state >> parent >> pgrp)) continue;
        if (pgrp == group && state != 'Z' && state != 'X') return true;
    }
    return !ec ? false : true;
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- the log --------------------------------------------------------------------------------

std::string DevServerLog::sanitize(std::string_view bytes) {
    const std::string cleaned = withoutEscapes(utf8Replacing(bytes));
    std::string_view last;
    std::string_view rest = cleaned;
    while (!rest.empty()) {
        const auto cr = rest.find('\r');
        const std::string_view piece = rest.substr(0, cr);
        if (!piece.empty()) last = piece;
        if (cr == std::string_view::npos) break;
        rest = rest.substr(cr + 1);
    }
    std::string line(UnicodeText::trimmed(last));
    if (UnicodeText::characterCount(line) > 500) line = std::string(UnicodeText::characterPrefix(line, 500)) + "…";
    return line;
}

void DevServerLog::addLine(std::string_view bytes) {
    lines_.push_back(sanitize(bytes));
    while (lines_.size() > lineLimit) lines_.pop_front();
}

void DevServerLog::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    partial_.append(bytes);
    std::size_t start = 0;
    for (std::size_t lf; (lf = partial_.find('\n', start)) != std::string::npos; start = lf + 1)
        addLine(std::string_view(partial_).substr(start, lf - start));
    partial_.erase(0, start);
    if (partial_.size() > partialLimit) {
        addLine(partial_);
        partial_.clear();
    }
}

std::string DevServerLog::recent(std::size_t maxCharacters) const {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        lines.assign(lines_.begin(), lines_.end());
        if (!partial_.empty()) lines.push_back(sanitize(partial_));
    }
    std::vector<std::string> taken;
    std::size_t used = 0;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->empty()) continue;
        const std::size_t length = UnicodeText::characterCount(*it);
        const std::size_t cost = length + (taken.empty() ? 0 : 1);
        if (used + cost <= maxCharacters) {
            taken.push_back(*it);
            used += cost;
            continue;
        }
        const std::ptrdiff_t room = static_cast<std::ptrdiff_t>(maxCharacters) - static_cast<std::ptrdiff_t>(used) -
                                    (taken.empty() ? 0 : 1);
        if (room >= 2) {
            const std::size_t keep = static_cast<std::size_t>(room - 1);
            const std::size_t skip = UnicodeText::characterPrefix(*it, length - keep).size();
            taken.push_back("…" + it->substr(skip));
        }
        break;
    }
    std::string out;
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) out += (out.empty() ? "" : "\n") + *it;
    return out;
}

// ---- the supervisor -------------------------------------------------------------------------

// The pipe is read only on its strand, by whole reads appended at once, so that the lines
// keep their order whether the watcher or a drain reads them.
struct DevServerSupervisor::Output {
    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor pipe;
    bool closed = false;  // on the strand only
    explicit Output(const asio::any_io_executor& executor, int fd) : strand(asio::make_strand(executor)), pipe(strand, fd) {}

    enum class Read { some, none, finished };
    // One read of up to 64 KiB into `log`; on the strand only.
    Read readOnce(DevServerLog* log) {
        if (closed) return Read::finished;
        char buffer[65'536];
        const ssize_t n = ::read(pipe.native_handle(), buffer, sizeof buffer);
        if (n > 0) {
            if (log) log->append(std::string_view(buffer, static_cast<std::size_t>(n)));
            return Read::some;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Read::none;
        return Read::finished;
    }
    void close() {
        closed = true;
        boost::system::error_code ignored;
        pipe.close(ignored);
    }
};

DevServerSupervisor::DevServerSupervisor(const asio::any_io_executor& executor, Clock& clock)
    : executor_(executor), clock_(clock) {}

DevServerSupervisor::~DevServerSupervisor() = default;

std::shared_ptr<DevServerSupervisor> DevServerSupervisor::start(const asio::any_io_executor& executor, Start start,
                                                                Clock& clock) {
    auto self = std::make_shared<DevServerSupervisor>(executor, clock);
    self->terminationGrace_ = start.terminationGrace;

    auto environment = PlatformProcess::currentEnvironment();
    std::string command = start.command;
    if (start.pathPrefix && !start.pathPrefix->empty()) {
        auto path = environment.find("PATH");
        environment["PATH"] = *start.pathPrefix + ":" +
                              (path != environment.end() ? path->second : "/usr/bin:/bin:/usr/sbin:/sbin");
        const std::string shellName = lastComponent(start.shell);
        if (shellName == "zsh" || shellName == "bash" || shellName == "sh" || shellName == "ksh" || shellName == "dash") {
            // A login shell's profile may set PATH again; the prefix is put back in front.
            environment["WENDRO_PATH_PREFIX"] = *start.pathPrefix;
            command = "export PATH=\"$WENDRO_PATH_PREFIX:$PATH\"; " + command;
        }
    }
    environment["BROWSER"] = "none";

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw PreviewError("无法创建输出管道：" + systemError(errno));
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    SpawnOptions options;
    options.executable = start.shell;
    options.arguments = {"-l", "-c", command};
    options.environment = std::move(environment);
    options.workingDirectory = start.cwd;
    options.stdinMode = ChildStdio::null();
    options.stdoutMode = ChildStdio::from(writeEnd.get());
    options.stderrMode = ChildStdio::from(writeEnd.get());
    options.grouping = SpawnOptions::Grouping::newGroup;
    try {
        self->child_ = PlatformProcess::spawn(options);
    } catch (const SpawnError& e) {
        throw PreviewError("无法启动 " + start.shell + "：" + systemError(e.error));
    }
    writeEnd.reset();
    self->processGroup_ = self->child_.pid();
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
    self->output_ = std::make_shared<Output>(executor, readEnd.release());
    // Not awaited: it holds only the pipe and ends at its end of file, once stop() has ended the process group.
    asio::co_spawn(self->output_->strand, readOutput(self), asio::detached);
    PreviewTask::spawn(executor, "devserver.exit-watch", watchExit(self, &clock));
    log().info("托管 dev server pid=", logPublic(self->processGroup_));
    return self;
}

asio::awaitable<void> DevServerSupervisor::readOutput(std::shared_ptr<DevServerSupervisor> self) {
    auto output = self->output_;
    std::weak_ptr<DevServerSupervisor> weak = self;
    self.reset();  // the reader does not keep the supervisor alive
    while (!output->closed) {
        auto [ec] = co_await output->pipe.async_wait(asio::posix::stream_descriptor::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec || output->closed) break;
        auto s = weak.lock();
        if (output->readOnce(s ? &s->log_ : nullptr) == Output::Read::finished) break;
    }
    // A stop cancels the wait, maybe before it saw what the group wrote last: that output is what
    // an early exit quotes, so it is read before the pipe closes (a pipe's buffer takes a few reads;
    // a writer that outlived the group is not waited for).
    if (auto s = weak.lock())
        for (int i = 0; i < 16 && output->readOnce(&s->log_) == Output::Read::some; ++i) {
        }
    output->close();
}

asio::awaitable<void> DevServerSupervisor::drainOnStrand(std::shared_ptr<DevServerSupervisor> self) {
    auto output = self->output_;
    while (output->readOnce(&self->log_) == Output::Read::some) {
    }
    co_return;
}

asio::awaitable<void> DevServerSupervisor::drainOutput() {
    if (!output_) co_return;
    co_await awaitOnIgnoringCancellation(output_->strand, drainOnStrand(shared_from_this()));
}

std::optional<int> DevServerSupervisor::reapIfExited() {
    std::lock_guard lock(mutex_);
    if (waitStatus_) return waitStatus_;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(processGroup_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != processGroup_)
        return std::nullopt;
    // The shell is gone but its children may not be; they go before the shell's id can be reused.
    if (!groupGone_) ::kill(-processGroup_, SIGTERM);
    const ProcessExit exit = child_.wait();
    waitStatus_ = exit.exited ? (exit.code & 0xff) << 8 : (exit.code & 0x7f);
    return waitStatus_;
}

bool DevServerSupervisor::groupExists() {
    if (::kill(-processGroup_, 0) != 0 && errno != EPERM) return false;
    // Members that have ended but whose new parent has not reaped them yet still answer kill();
    // a group of such zombies is gone.
    return hasLiveMember(processGroup_);
}

bool DevServerSupervisor::groupEnded() {
    reapIfExited();
    std::lock_guard lock(mutex_);
    return groupGone_ || !groupExists();
}

asio::awaitable<void> DevServerSupervisor::pause(Clock& clock) {
    try {
        co_await clock.sleepFor(std::chrono::milliseconds(50));
    } catch (...) {
        // An interrupted pause just goes on polling.
    }
}

// A look every half second rather than watchProcessExit, which would tell the end at once and so
// move when a preview is seen to stop; each look reaps the shell under the supervisor's lock.
asio::awaitable<void> DevServerSupervisor::watchExit(std::weak_ptr<DevServerSupervisor> weak, Clock* clock) {
    for (;;) {
        co_await clock->sleepFor(std::chrono::milliseconds(500));
        auto self = weak.lock();
        if (!self) co_return;  // the child is reaped by its owner's end
        if (self->reapIfExited()) {
            self->terminationTask();
            co_return;
        }
    }
}

PreviewTask DevServerSupervisor::terminationTask() {
    // Its own lock: the stop sequence may start running inside the spawn and takes `mutex_`.
    std::lock_guard lock(terminationMutex_);
    if (!termination_) termination_ = PreviewTask::spawn(executor_, "devserver.stop", terminate(shared_from_this()));
    return *termination_;
}

asio::awaitable<void> DevServerSupervisor::terminate(std::shared_ptr<DevServerSupervisor> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!self->reapIfExited()) {
        std::lock_guard lock(self->mutex_);
        if (!self->groupGone_) ::kill(-self->processGroup_, SIGTERM);
    }
    const auto grace = self->clock_.steadyNow() + previewSeconds(self->terminationGrace_);
    while (!self->groupEnded() && self->clock_.steadyNow() < grace) co_await pause(self->clock_);
    if (!self->groupEnded()) {
        log().warning("dev server 进程组 ", logPublic(self->processGroup_), " 宽限期后仍在，SIGKILL");
        {
            std::lock_guard lock(self->mutex_);
            if (!self->groupGone_) ::kill(-self->processGroup_, SIGKILL);
        }
        const auto second = self->clock_.steadyNow() + std::chrono::seconds(2);
        while (!self->groupEnded() && self->clock_.steadyNow() < second) co_await pause(self->clock_);
    }
    self->reapIfExited();  // the shell may have ended between the last look and now
    {
        std::lock_guard lock(self->mutex_);
        self->groupGone_ = true;
    }
    if (auto output = self->output_) {
        asio::post(output->strand, [output] {
            boost::system::error_code ignored;
            output->pipe.cancel(ignored);
        });
    }
}

asio::awaitable<void> DevServerSupervisor::stop() {
    auto task = terminationTask();
    co_await task.join();
}

// ---- the launcher ---------------------------------------------------------------------------

std::string DevServerLauncher::describeWaitStatus(int status) {
    if (status & 0x7f) return exitWording(ProcessExit{false, status & 0x7f});
    return exitWording(ProcessExit{true, (status >> 8) & 0xff});
}

std::string DevServerLauncher::resolveShell(const std::optional<std::string>& preferred) {
    std::vector<std::string> candidates;
    if (preferred) candidates.push_back(*preferred);
    if (auto login = loginShell()) candidates.push_back(*login);
    if (const char* shell = std::getenv("SHELL")) candidates.emplace_back(shell);
    for (const auto& c : candidates)
        if (PlatformPath::isAbsolute(c) && ::access(c.c_str(), X_OK) == 0) return c;
    return "/bin/sh";
}

asio::awaitable<bool> DevServerLauncher::canConnect(std::int64_t port, bool ipv6, double timeout, Clock& clock) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(ipv6 ? "::1" : "127.0.0.1"),
                                           static_cast<unsigned short>(port));
    auto connected = co_await withTimeout(probe(socket, endpoint), previewSeconds(timeout), clock);
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return connected.value_or(false);
}

asio::awaitable<bool> DevServerLauncher::probe(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint endpoint) {
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<std::shared_ptr<DevServerHandle>> DevServerLauncher::launch(std::string command, std::string cwd,
                                                                            std::int64_t port,
                                                                            std::optional<std::string> pathPrefix) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const std::string trimmedCommand(UnicodeText::trimmed(command));
    if (trimmedCommand.empty()) throw PreviewError("托管命令不能为空");
    if (port < 1 || port > 65535) throw PreviewError("端口必须在 1–65535 之间");
    if (!PlatformPath::isAbsolute(cwd) || !PlatformPath::isDirectory(cwd)) throw PreviewError("工作目录不存在：" + cwd);
    if (co_await canConnect(port, false, 0.3, *clock_) || co_await canConnect(port, true, 0.3, *clock_))
        throw PreviewError("端口 " + std::to_string(port) +
                           " 已经有服务在监听。如果 dev server 已经在跑，直接分享这个端口，不要再带 command。");

    const std::string shell = resolveShell(shellPath);
    auto supervisor = DevServerSupervisor::start(executor_, {trimmedCommand, cwd, port, pathPrefix, shell, terminationGrace},
                                                 *clock_);

    std::exception_ptr failure;
    try {
        co_await waitUntilReady(*supervisor, port);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await supervisor->stop();
        std::rethrow_exception(failure);
    }
    log().info("托管 dev server 就绪 pgid=", logPublic(supervisor->processGroup()), " port=", logPublic(port));
    co_return supervisor;
}

asio::awaitable<void> DevServerLauncher::waitUntilReady(DevServerSupervisor& supervisor, std::int64_t port) {
    const auto deadline = clock_->steadyNow() + previewSeconds(startupTimeout);
    auto excerpt = [&supervisor] {
        std::string text = supervisor.output().recent(2000);
        return text.empty() ? std::string("（没有输出）") : text;
    };
    for (;;) {
        if (co_await canConnect(port, false, 0.3, *clock_) || co_await canConnect(port, true, 0.3, *clock_)) co_return;
        if (auto status = supervisor.reapIfExited()) {
            co_await supervisor.drainOutput();
            throw PreviewError("托管命令还没监听端口 " + std::to_string(port) + " 就退出了（" + describeWaitStatus(*status) +
                               "）。最近的输出：\n" + excerpt());
        }
        if (clock_->steadyNow() < deadline) {
            // Cancellation of the share ends the wait here.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
            co_await clock_->sleepFor(previewSeconds(pollInterval));
            continue;
        }
        co_await supervisor.drainOutput();
        throw PreviewError("等了 " + std::to_string(static_cast<long long>(std::llround(startupTimeout))) + " 秒，端口 " +
                           std::to_string(port) + " 仍然连不上，已停止托管命令。最近的输出：\n" + excerpt());
    }
}

}  // namespace wendro
