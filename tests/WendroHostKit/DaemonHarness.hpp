#pragma once

// The real `wendro daemon` on the main road: a temporary HOME with its own XDG folders and a PATH
// without agents, the fixtures relay with its fake phone (tests/fixtures/relay), and helpers that
// pair the phone, send it sealed commands and wait for the sealed events it opens.
//
//     DaemonHarness daemon;                         // relay up, daemon started, "已启动" seen
//     daemon.pairPhone();                           // admin pair + phone hello; waits for the snapshot
//     auto result = daemon.command({{"kind", "setConnectorEnabled"}, ...});   // the opened commandResult
//     daemon.stop(SIGTERM);                         // waits for the exit status
//
// Everything waits for an event (a relay line, a daemon log line) with the tests' shared limit
// (testsupport::defaultLimit), which only bounds a failure; the destructor ends the daemon and the relay.

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroAgentCore/FakeRelay.hpp"
#include "WendroHostKit/Admin/AdminRequest.hpp"
#include "WendroHostKit/Admin/AdminResponse.hpp"
#include "WendroHostKit/Admin/AdminSocket.hpp"

#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace wendro::testing {

class DaemonHarness {
public:
    struct Options {
        std::map<std::string, std::string> environment;  // added to (or replacing) the defaults
        std::vector<std::string> arguments;              // after `daemon`
        // Files laid out before the daemon starts, relative to the temporary root.
        std::map<std::string, std::string> files;
        // Symbolic links laid out before the start: path relative to the root -> target.
        std::map<std::string, std::string> links;
        // Files and links laid out above that are given to another user: path -> its uid.
        std::map<std::string, uid_t> owners;
        bool waitForStart = true;
        // For the fixtures relay ("--tls cert.pem key.pem" makes it an https relay).
        std::vector<std::string> relayArguments;
        // Another build's program (a benchmark's reference); empty: this build's.
        std::string executable;
        // The service's layout: standard output and error appended to this file (daemon.log, as
        // `wendro start` and the unit run the daemon) instead of a pipe; log() follows the file.
        std::filesystem::path logFile;
        // The own logs of the real peers the daemon works with (a gateway, an agent's program), by
        // name: a file, or a folder whose newest file is read; relative paths are under the root.
        // A failed wait's message ends with their words, so a peer's own fault reads as its own.
        std::map<std::string, std::filesystem::path> peerLogs;
    };

    DaemonHarness() : DaemonHarness(Options{}) {}
    explicit DaemonHarness(Options options);
    ~DaemonHarness();

    DaemonHarness(const DaemonHarness&) = delete;
    DaemonHarness& operator=(const DaemonHarness&) = delete;

    FakeRelay& relay() { return *relay_; }
    boost::asio::io_context& io() { return io_; }
    ChildProcess& child() { return child_; }
    const std::filesystem::path& root() const { return tmp_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path dataFolder() const { return root() / "data/wendro"; }
    std::filesystem::path configFolder() const { return root() / "cfg/wendro"; }
    // The admin socket where the daemon's environment puts it (run/wendro/admin.sock by default).
    std::string socket() const;
    // The environment of a command line that talks to this daemon: its folders and `path`.
    std::map<std::string, std::string> commandLineEnvironment(const std::string& path = "/usr/bin:/bin") const {
        return {{"HOME", home().string()},
                {"XDG_CONFIG_HOME", (root() / "cfg").string()},
                {"XDG_DATA_HOME", (root() / "data").string()},
                {"XDG_RUNTIME_DIR", (root() / "run").string()},
                {"PATH", path}};
    }

    // One admin request; throws when the daemon cannot be reached. It waits as long as the command
    // line does for a long request: the daemon itself answers one it could not finish in time.
    AdminResponse admin(const AdminRequest& request, double timeout = AdminClient::longRequestWait);
    AdminResponse status() { return admin(AdminRequest::make(AdminRequest::Kind::status)); }

    // Pairs the fake phone: the admin `pair` request, then the phone's hello with its key sealed
    // to the offer of the link; returns the first snapshot the phone opened.
    nlohmann::json pairPhone();
    const std::string& agentId() const { return agentId_; }

    // The phone seals `command` (id, agentId and createdAt filled in when absent) and the relay
    // delivers it; returns the commandResult the phone opened for it.
    nlohmann::json command(nlohmann::json command);
    // Sends without waiting; returns the command id.
    std::string sendCommand(nlohmann::json command);

    // Opened phone events so far, of one kind when given.
    std::vector<nlohmann::json> phoneEvents(const std::string& kind = {}) const;
    // Waits until `count` opened events of that kind arrived; returns the last of them.
    nlohmann::json waitPhoneEvent(const std::string& kind, std::size_t count = 1);
    nlohmann::json waitCommandResult(const std::string& commandId);
    // The newest state of a task the phone has opened, and a wait until it satisfies `ready`
    // (throws with the last state and the daemon's log).
    std::optional<nlohmann::json> phoneTask(const std::string& taskId) const;
    nlohmann::json waitPhoneTask(const std::string& taskId, const std::function<bool(const nlohmann::json&)>& ready);
    // A wait until some state of the task the phone opened satisfies `condition`, though a later
    // one may not; returns the newest such state (throws with the daemon's log).
    nlohmann::json waitPhoneTaskSeen(const std::string& taskId, const std::function<bool(const nlohmann::json&)>& condition);
    // A snapshot published after this call (the admin re-detection publishes one), and a task in it.
    nlohmann::json freshSnapshot();
    static std::optional<nlohmann::json> snapshotTask(const nlohmann::json& snapshot, const std::string& taskId);
    // The task's newest state among the phone's events from the `from`th on (snapshots included).
    std::optional<nlohmann::json> taskSince(std::size_t from, const std::string& taskId) const;
    // SIGTERM while the task's turn is live, then a restart: once the host knows the task again
    // it is `interrupted` with the text the phone had seen; returns that state.
    nlohmann::json cutTurnByRestart(const std::string& taskId);
    // A phone's approve with another request id (a stale notification tapped late) is refused and
    // leaves the waiting task as it was, on the phone and in a fresh snapshot.
    // Returns the refusal's command result.
    nlohmann::json expectWrongApprovalRefused(const std::string& taskId, const std::string& wrongRequestId);
    // Runs until `done()` holds (each relay line and daemon log line re-checks it); false after the limit.
    bool waitUntil(const std::function<bool()>& done);

    // The daemon's standard error so far, and a wait for `times` lines that contain `text`. Lines
    // reach it a little after what the daemon did meanwhile (they are written on a thread of
    // their own): wait for a line before counting.
    std::string log() const;
    bool waitForLog(const std::string& text, std::size_t times = 1);
    std::size_t logCount(const std::string& text) const;
    // What a failed wait says: the daemon's log, then each peer's errors and last lines.
    std::string failureLog() const;

    // Sends the signal and waits for the exit.
    ProcessExit stop(int signal);
    // After stop(): a new daemon on the same folders, beside the same relay; waits for "已启动"
    // unless told not to.
    void restart(bool waitForStart = true);
    // For the next restart(): a variable of the daemon's environment set, or removed.
    void setEnvironment(const std::string& key, std::optional<std::string> value);
    // restart(), then waits for the first snapshot of the new daemon's relay session: a snapshot the
    // stopped daemon had already sent can reach the phone after the restart began.
    nlohmann::json restartPaired();

private:
    void spawn(bool waitForStart);
    void readLog(int descriptor);
    // readLog for a file: from where it ended at the start, until the daemon exits.
    void followLog(UniqueFd file);
    // Appends what can be read now: up to a pipe's end, or what a file holds so far.
    void readWhatIsThere(int descriptor);
    void endLog();

    testsupport::TempFolder tmp_{"wendro-daemon"};
    boost::asio::io_context io_;
    std::unique_ptr<FakeRelay> relay_;
    ChildProcess child_;
    std::thread logReader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string log_;
    bool logEnded_ = false;
    std::string agentId_;
    std::optional<ProcessExit> exit_;
    std::map<std::string, std::string> environment_;
    std::vector<std::string> arguments_;
    std::string executable_;
    std::filesystem::path logFile_;
    std::map<std::string, std::filesystem::path> peerLogs_;
};

}  // namespace wendro::testing
