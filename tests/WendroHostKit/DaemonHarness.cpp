#include "WendroHostKit/DaemonHarness.hpp"

#include "WendroProtocol/URL.hpp"
#include "WendroHostKit/Admin/AdminSocket.hpp"
#include "WendroHostKit/Daemon/DaemonLog.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"

#include "Support/Files.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace wendro::testing {

namespace {

// The value of one query item of a link.
std::string queryItem(const std::string& link, const std::string& name) {
    const auto query = link.find('?');
    if (query == std::string::npos) return {};
    std::size_t at = query + 1;
    while (at < link.size()) {
        auto end = link.find('&', at);
        if (end == std::string::npos) end = link.size();
        const std::string item = link.substr(at, end - at);
        if (item.starts_with(name + "=")) return item.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

// ctest counts a test that runs an agent's real program as more than one processor (CMakeLists.txt
// lists them); one left out of that list would let the suite oversubscribe the machine by itself.
void requireWeightForRealAgents(const DaemonHarness::Options& options) {
    const char* weight = std::getenv("WENDRO_TEST_WEIGHT");
    if (weight == nullptr || std::string_view(weight) != "light") return;
    const auto real = [](const std::string& text) { return text.find("/tests/agents/node_modules/") != std::string::npos; };
    for (const auto& [path, target] : options.links)
        if (real(target))
            throw std::runtime_error("this test runs an agent's real program (" + target +
                                     ") but ctest counts it as a light test: add it to the real-agent tests in CMakeLists.txt");
    for (const auto& [key, value] : options.environment)
        if (real(value))
            throw std::runtime_error("this test runs an agent's real program (" + key + "=" + value +
                                     ") but ctest counts it as a light test: add it to the real-agent tests in CMakeLists.txt");
}

}  // namespace

DaemonHarness::DaemonHarness(Options options) {
    requireWeightForRealAgents(options);
    relay_ = std::make_unique<FakeRelay>(options.relayArguments);
    relay_->wakeOn(io_);
    const bool tls = !options.relayArguments.empty() && options.relayArguments.front() == "--tls";
    std::map<std::string, std::string> environment = {
        {"HOME", home().string()},
        {"XDG_CONFIG_HOME", (root() / "cfg").string()},
        {"XDG_DATA_HOME", (root() / "data").string()},
        {"XDG_RUNTIME_DIR", (root() / "run").string()},
        // No agent programs on this PATH, and none under the temporary HOME.
        {"PATH", "/nonexistent-wendro-path"},
        {"WENDRO_RELAY_URL", tls ? "https://127.0.0.1:" + std::to_string(relay_->port()) : relay_->httpURL()},
    };
    for (auto& [key, value] : options.environment) environment[key] = value;
    std::filesystem::create_directories(home());
    for (const auto& [path, text] : options.files) testsupport::writeFile(root() / path, text);
    for (const auto& [path, target] : options.links) {
        const auto link = root() / path;
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(target, link);
    }
    for (const auto& [path, uid] : options.owners)
        if (::lchown((root() / path).c_str(), uid, uid) != 0) throw std::runtime_error("cannot give " + path + " away");
    environment_ = std::move(environment);
    arguments_ = std::move(options.arguments);
    executable_ = options.executable.empty() ? std::string(WENDRO_EXECUTABLE) : std::move(options.executable);
    logFile_ = std::move(options.logFile);
    for (const auto& [peer, path] : options.peerLogs) peerLogs_[peer] = root() / path;
    spawn(options.waitForStart);
}

void DaemonHarness::spawn(bool waitForStart) {
    SpawnOptions options;
    options.executable = executable_;
    options.arguments = {"daemon"};
    options.arguments.insert(options.arguments.end(), arguments_.begin(), arguments_.end());
    options.environment = environment_;
    options.stdinMode = ChildStdio::null();
    if (logFile_.empty()) {
        options.stdoutMode = ChildStdio::null();
        options.stderrMode = ChildStdio::pipe();
        child_ = PlatformProcess::spawn(options);
        logReader_ = std::thread([this] { readLog(child_.stderrPipe.get()); });
    } else {
        std::filesystem::create_directories(logFile_.parent_path());
        UniqueFd out = DaemonLog::openForAppend(logFile_.string());
        UniqueFd in(::open(logFile_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in || ::lseek(in.get(), 0, SEEK_END) < 0) throw std::runtime_error("cannot read " + logFile_.string());
        options.stdoutMode = ChildStdio::from(out.get());
        options.stderrMode = ChildStdio::from(out.get());
        child_ = PlatformProcess::spawn(options);
        logReader_ = std::thread([this, in = std::move(in)]() mutable { followLog(std::move(in)); });
    }
    if (waitForStart && !waitForLog("[wendro.agent:daemon] INFO: 已启动：")) {
        // No destructor runs after a throw from here: end the daemon now, or it outlives the test.
        const std::string text = log();
        if (child_.running()) child_.signal(SIGKILL);
        child_.wait();
        if (logReader_.joinable()) logReader_.join();
        throw std::runtime_error("the daemon did not start:\n" + text);
    }
}

void DaemonHarness::restart(bool waitForStart) {
    if (logReader_.joinable()) logReader_.join();
    {
        std::lock_guard lock(mutex_);
        log_.clear();
        logEnded_ = false;
    }
    exit_.reset();
    spawn(waitForStart);
}

void DaemonHarness::setEnvironment(const std::string& key, std::optional<std::string> value) {
    if (value) environment_[key] = std::move(*value);
    else environment_.erase(key);
}

nlohmann::json DaemonHarness::restartPaired() {
    std::int64_t last = 0;
    for (const auto& event : relay_->events("connected")) last = std::max(last, event.value("connection", std::int64_t{0}));
    restart();
    nlohmann::json snapshot;
    const bool seen = waitUntil([&] {
        for (const auto& event : relay_->events("phoneEvent")) {
            if (event.value("connection", std::int64_t{0}) <= last || !event.contains("opened")) continue;
            if (event["opened"].value("kind", "") != "snapshot") continue;
            snapshot = event["opened"]["snapshot"];
            return true;
        }
        return false;
    });
    if (!seen) throw std::runtime_error("the restarted daemon sent the phone no snapshot; " + failureLog());
    return snapshot;
}

DaemonHarness::~DaemonHarness() {
    if (!exit_ && child_.running()) {
        child_.signal(SIGKILL);
        child_.wait();
    }
    if (logReader_.joinable()) logReader_.join();
    relay_.reset();
}

void DaemonHarness::readLog(int descriptor) {
    readWhatIsThere(descriptor);
    endLog();
}

void DaemonHarness::followLog(UniqueFd file) {
    // A file has no end while it is written: its growth (inotify) and the daemon's exit (a pidfd)
    // are the events.
    UniqueFd growth(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, child_.pid(), 0)));
    const bool watching = growth && exited && ::inotify_add_watch(growth.get(), logFile_.c_str(), IN_MODIFY) >= 0;
    for (bool last = !watching;;) {
        readWhatIsThere(file.get());
        if (last) break;
        pollfd events[] = {{growth.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
        if (::poll(events, 2, -1) < 0 && errno != EINTR) break;
        char drained[4096];
        while (::read(growth.get(), drained, sizeof drained) > 0) {
        }
        last = (events[1].revents & POLLIN) != 0;
    }
    endLog();
}

void DaemonHarness::readWhatIsThere(int descriptor) {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(descriptor, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        {
            std::lock_guard lock(mutex_);
            log_.append(chunk, static_cast<std::size_t>(n));
        }
        changed_.notify_all();
        boost::asio::post(io_, [] {});
    }
}

void DaemonHarness::endLog() {
    std::lock_guard lock(mutex_);
    logEnded_ = true;
    changed_.notify_all();
}

std::string DaemonHarness::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace

bool DaemonHarness::waitForLog(const std::string& text, std::size_t times) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, testsupport::defaultLimit, [&] { return occurrences(log_, text) >= times || logEnded_; });
    return occurrences(log_, text) >= times;
}

namespace {

// The newest regular file of a folder, or the path itself.
std::filesystem::path newestFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) return path;
    std::filesystem::path newest;
    std::filesystem::file_time_type newestTime;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        if (!entry.is_regular_file(error)) continue;
        const auto time = entry.last_write_time(error);
        if (newest.empty() || time > newestTime) newest = entry.path(), newestTime = time;
    }
    return newest;
}

// A peer's own words: its lines that name an error (the first of them; a later one is often only
// the same fault again), then its last lines.
std::string peerWords(const std::string& text) {
    constexpr std::size_t errorLines = 12, lastLines = 30;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    const std::size_t tail = lines.size() > lastLines ? lines.size() - lastLines : 0;
    std::string errors;
    std::size_t found = 0;
    for (std::size_t i = 0; i < tail && found < errorLines; ++i) {
        const std::string& line = lines[i];
        if (line.find("rror") == std::string::npos && line.find("ERR") == std::string::npos &&
            line.find("FATAL") == std::string::npos && line.find("fatal") == std::string::npos)
            continue;
        errors += line + "\n";
        ++found;
    }
    std::string out;
    if (!errors.empty()) out += "its errors before its last lines:\n" + errors + "its last lines:\n";
    for (std::size_t i = tail; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

}  // namespace

std::string DaemonHarness::failureLog() const {
    std::string out = "daemon log:\n" + log();
    for (const auto& [peer, path] : peerLogs_) {
        const auto file = newestFile(path);
        const std::string text = file.empty() ? std::string() : testsupport::readFile(file);
        out += "\n" + peer + "'s own log (" + (file.empty() ? path : file).string() + ")";
        out += text.empty() ? ": nothing written\n" : ", in its own words:\n" + peerWords(text);
    }
    return out;
}

std::size_t DaemonHarness::logCount(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return occurrences(log_, text);
}

bool DaemonHarness::waitUntil(const std::function<bool()>& done) { return runUntil(io_, done); }

std::string DaemonHarness::socket() const {
    const auto home = environment_.find("HOME");
    return HostPaths::resolve(environment_, home == environment_.end() ? this->home().string() : home->second, ::geteuid())
        .adminSocketPath();
}

AdminResponse DaemonHarness::admin(const AdminRequest& request, double timeout) {
    return AdminClient::send(request, socket(), timeout);
}

std::vector<nlohmann::json> DaemonHarness::phoneEvents(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (const auto& event : relay_->events("phoneEvent")) {
        if (!event.contains("opened")) continue;
        if (kind.empty() || event["opened"].value("kind", "") == kind) out.push_back(event["opened"]);
    }
    return out;
}

nlohmann::json DaemonHarness::waitPhoneEvent(const std::string& kind, std::size_t count) {
    if (!waitUntil([&] { return phoneEvents(kind).size() >= count; }))
        throw std::runtime_error("no " + kind + " event reached the phone; " + failureLog());
    return phoneEvents(kind)[count - 1];
}

std::optional<nlohmann::json> DaemonHarness::phoneTask(const std::string& taskId) const {
    std::optional<nlohmann::json> latest;
    for (const auto& event : phoneEvents("taskUpdated"))
        if (event["task"]["id"] == taskId) latest = event["task"];
    return latest;
}

nlohmann::json DaemonHarness::waitPhoneTask(const std::string& taskId,
                                            const std::function<bool(const nlohmann::json&)>& ready) {
    std::optional<nlohmann::json> found;
    const bool seen = waitUntil([&] {
        found = phoneTask(taskId);
        return found && ready(*found);
    });
    if (!seen)
        throw std::runtime_error("task " + taskId + " never got there: " + (found ? found->dump() : "none") + "\n" +
                                 failureLog());
    return *found;
}

nlohmann::json DaemonHarness::waitPhoneTaskSeen(const std::string& taskId,
                                                const std::function<bool(const nlohmann::json&)>& condition) {
    nlohmann::json found;
    nlohmann::json last;
    const bool seen = waitUntil([&] {
        for (const auto& event : phoneEvents("taskUpdated")) {
            const nlohmann::json& task = event["task"];
            if (task.value("id", "") != taskId) continue;
            last = task;
            if (condition(task)) found = task;
        }
        return !found.is_null();
    });
    if (!seen)
        throw std::runtime_error("the phone never saw the expected state of " + taskId +
                                 "; the last it saw: " + (last.is_null() ? "none" : last.dump()) + "\n" + failureLog());
    return found;
}

nlohmann::json DaemonHarness::waitCommandResult(const std::string& commandId) {
    std::optional<nlohmann::json> found;
    auto look = [&] {
        for (const auto& event : phoneEvents("commandResult"))
            if (event["commandResult"].value("commandId", "") == commandId) found = event["commandResult"];
        return found.has_value();
    };
    if (!waitUntil(look)) throw std::runtime_error("no result for " + commandId + "; " + failureLog());
    return *found;
}

nlohmann::json DaemonHarness::pairPhone() {
    const auto before = relay_->events("connected").size();
    auto answer = admin(AdminRequest::make(AdminRequest::Kind::pair));
    if (!answer.ok || !answer.pairing) throw std::runtime_error("pair failed: " + answer.error.value_or("?"));
    agentId_ = queryItem(answer.pairing->link, "agent");
    const std::string offer = queryItem(answer.pairing->link, "pk");
    if (agentId_.empty() || offer.empty()) throw std::runtime_error("the link carries no offer: " + answer.pairing->link);
    if (!waitUntil([&] { return relay_->events("connected").size() > before; }))
        throw std::runtime_error("the daemon did not open the relay session; " + failureLog());
    relay_->control({{"op", "pair"}, {"agentId", agentId_}, {"pairId", "pair-1"}});
    const auto snapshots = phoneEvents("snapshot").size();
    relay_->control({{"op", "hello"}, {"keyEnvelope", true}, {"offerPublicKey", offer}, {"pairId", "pair-1"}});
    return waitPhoneEvent("snapshot", snapshots + 1)["snapshot"];
}

nlohmann::json DaemonHarness::freshSnapshot() {
    const auto snapshots = phoneEvents("snapshot").size();
    auto answer = admin(AdminRequest::make(AdminRequest::Kind::redetectAgents));
    if (!answer.ok) throw std::runtime_error("redetect failed: " + answer.error.value_or("?"));
    return waitPhoneEvent("snapshot", snapshots + 1)["snapshot"];
}

std::optional<nlohmann::json> DaemonHarness::snapshotTask(const nlohmann::json& snapshot, const std::string& taskId) {
    for (const auto& task : snapshot["tasks"])
        if (task["id"] == taskId) return task;
    return std::nullopt;
}

std::optional<nlohmann::json> DaemonHarness::taskSince(std::size_t from, const std::string& taskId) const {
    const auto events = phoneEvents();
    std::optional<nlohmann::json> found;
    for (std::size_t i = from; i < events.size(); ++i) {
        const auto& event = events[i];
        if (event.contains("snapshot")) {
            if (auto task = snapshotTask(event["snapshot"], taskId)) found = task;
        } else if (event.contains("task") && event["task"].value("id", "") == taskId) {
            found = event["task"];
        }
    }
    return found;
}

nlohmann::json DaemonHarness::cutTurnByRestart(const std::string& taskId) {
    const auto before = phoneTask(taskId);
    if (!before) throw std::runtime_error("the phone never saw " + taskId);
    const auto exit = stop(SIGTERM);
    EXPECT_EQ(exit, (ProcessExit{true, 0})) << log();
    const auto from = phoneEvents().size();
    restart();
    std::optional<nlohmann::json> after;
    if (!waitUntil([&] { return (after = taskSince(from, taskId)).has_value(); }))
        throw std::runtime_error(taskId + " never came back; " + failureLog());
    EXPECT_EQ((*after)["status"], "interrupted") << after->dump();
    EXPECT_EQ(after->value("lastMessage", ""), before->value("lastMessage", "")) << after->dump();
    EXPECT_FALSE(after->contains("pendingRequest")) << after->dump();
    return *after;
}

nlohmann::json DaemonHarness::expectWrongApprovalRefused(const std::string& taskId, const std::string& wrongRequestId) {
    const auto before = phoneTask(taskId);
    if (!before || !before->contains("pendingRequest")) {
        ADD_FAILURE() << (before ? before->dump() : "no task");
        return nlohmann::json();
    }
    auto result = command(
        {{"kind", "approve"}, {"approve", {{"taskId", taskId}, {"requestId", wrongRequestId}, {"decision", "allow"}}}});
    EXPECT_EQ(result["ok"], false) << result.dump();
    auto same = [&](const nlohmann::json& task) {
        for (const char* key : {"status", "pendingRequest", "origin", "controllable"})
            EXPECT_EQ(task.value(key, nlohmann::json()), before->value(key, nlohmann::json())) << key << ": " << task.dump();
    };
    same(*phoneTask(taskId));
    const auto fresh = snapshotTask(freshSnapshot(), taskId);
    if (!fresh) {
        ADD_FAILURE() << "the task left the snapshot";
        return result;
    }
    same(*fresh);
    return result;
}

std::string DaemonHarness::sendCommand(nlohmann::json command) {
    auto reply = relay_->control({{"op", "command"}, {"command", std::move(command)}});
    if (!reply.value("delivered", false)) throw std::runtime_error("the relay has no session to deliver to");
    return reply["sealed"]["id"].get<std::string>();
}

nlohmann::json DaemonHarness::command(nlohmann::json command) { return waitCommandResult(sendCommand(std::move(command))); }

ProcessExit DaemonHarness::stop(int signal) {
    child_.signal(signal);
    exit_ = child_.wait();
    return *exit_;
}

}  // namespace wendro::testing
