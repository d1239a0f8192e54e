#pragma once

#include "WendroHostKit/Admin/AdminRequest.hpp"
#include "WendroHostKit/Admin/AdminResponse.hpp"
#include "WendroHostKit/CLI/PairingInfo.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct AgentHooks;
struct CommandLineSetup;
struct DaemonControl;

// Where the host commands talk to the user: standard output and error, standard input.
struct CommandIO {
    std::function<void(std::string_view)> out;  // written as given, flushed
    std::function<void(std::string_view)> err;
    std::function<std::optional<std::string>()> readLine;  // none at the end of input
    std::function<bool()> inputIsTerminal;
    std::function<bool()> outputIsTerminal;
    std::function<std::size_t()> outputColumns;  // the terminal's width, 80 when not a terminal

    static CommandIO standard();
};

// The host commands. Each group of commands lives in its own source file.
struct Commands {
    using Environment = std::map<std::string, std::string>;

    HostPaths paths;
    Environment environment;
    CommandIO io = CommandIO::standard();
    // The program the commands install, start and remove; empty means the running one.
    std::string executable{};

    std::string programPath() const;

    // Output conventions: a plain line, "✓ " + text, "! " + text, and "wendro：" + text on
    // standard error, each ended by a newline.
    void printLine(std::string_view text) const;
    void printSuccess(std::string_view text) const;
    void printWarning(std::string_view text) const;
    void printError(std::string_view message) const;
    // Bad input: the error line with what is wrong, then "用法：" + `usage` (the usage of the
    // command `word` when empty); returns 2.
    std::int32_t usageError(std::string_view wrong, std::string_view word, std::string_view usage = {}) const;
    // A typed "yes" on a terminal; false without a terminal or at the end of input.
    bool confirm(std::string_view prompt) const;
    // `noneDetected` replaces the notice for a daemon that detects no agent, where the screen
    // knows more about why.
    void printAgents(const std::vector<ConnectorStatus>& connectors, std::string_view noneDetected = {}) const;
    // A request that may wait on the relay, sent with AdminClient::longRequestWait. Without an
    // answer within a few seconds one line says what the command waits for: `waitingFor` with
    // "{relay}" replaced by the daemon's relay address in brackets, on standard error when
    // standard output is kept for JSON. Throws AdminClient::Failure as DaemonControl::request does.
    AdminResponse requestShowingWait(const DaemonControl& control, const AdminRequest& request, std::string_view waitingFor,
                                     bool keepOutputForJSON = false) const;
    // Registered with the relay, but no phone has scanned the new pairing's code yet: the host
    // counts as paired, the user has no phone.
    static bool waitsForFirstScan(const HostStatus& status);
    // The running daemon's status; on failure prints why and gives none.
    std::optional<HostStatus> runningStatus(const DaemonControl& control) const;
    // One line of sorted, compact JSON with "/" unescaped; nothing when it cannot be written.
    void printJSONObject(const nlohmann::json& object) const;

    // Service lifecycle.
    std::int32_t up(bool noPair) const;
    // `uninstalling`: the service goes too, so its line says nothing of a later start.
    std::int32_t down(bool uninstalling = false) const;
    std::int32_t uninstall(bool purge, bool yes) const;
    std::int32_t logs(bool follow) const;
    // The program the service runs, `HostPaths::executableFile`: run from elsewhere (a build
    // folder, a download), this program copies itself there first, as a release install does.
    // Throws std::filesystem::filesystem_error.
    std::string installProgram() const;
    // The service installed and started, or found running; false when it said why not.
    bool startService(const DaemonControl& control, const std::string& exe) const;
    // A daemon of another version or program replaced by this one's; false when it said why not.
    bool replaceOutdated(const DaemonControl& control, const std::string& exe, HostStatus& status) const;
    // What the running daemon has and the user should know, the agents, then the pairing.
    std::int32_t reportUp(const HostStatus& status, bool noPair) const;

    // The agents' hooks, which the command line sets up in the user's own settings.
    static std::vector<const AgentHooks*> agentHooks();
    // Where the command line sets an agent up: this command's environment and paths, its lines.
    CommandLineSetup agentSetup() const;
    // Sets up the hooks each agent set up for the user lacks, saying so; the summaries their
    // rows show while the hooks installed now are missing.
    std::vector<std::string_view> installAgentHooks() const;
    // The status once the daemon has noticed hooks installed just now, or after a few seconds.
    HostStatus afterNewHooks(const DaemonControl& control, const std::vector<std::string_view>& missing,
                             HostStatus status) const;
    std::int32_t runTool(const std::string& tool, const std::vector<std::string>& arguments) const;

    // Pairing and phones.
    std::int32_t pair(bool json, bool wait) const;
    std::int32_t waitForPairing(const PairingInfo& pairing, std::int64_t startingPhones,
                                std::chrono::system_clock::time_point deadline, bool json) const;
    void printPairingJSON(const PairingInfo& pairing) const;
    std::int32_t phones(const std::vector<std::string>& arguments) const;
    std::int32_t unpair(bool yes) const;
    std::int32_t terminals(const std::vector<std::string>& arguments) const;

    // Status, agents and relay.
    std::int32_t status(bool json) const;
    std::int32_t agents(const std::vector<std::string>& arguments) const;
    std::int32_t relay(const std::vector<std::string>& arguments) const;

    // The pairing screen: heading, the link as a QR code, the link as text, the
    // encryption note and when the offer expires, for a terminal `columns` wide. Without
    // `endLine` the last line stays open, so that a 24-line terminal keeps the top of the code
    // (whoever prints next starts with the line end). Not for a terminal (a pipe, a file), the
    // code is its text form without colours, above the link. Without `waits` the last line says
    // only when the code expires. Never fails.
    static void showPairing(const PairingInfo& info, std::ostream& out,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                            std::size_t columns = 80, bool endLine = true, bool terminal = true, bool waits = true);

    // "马上", "<n> 分钟后", or the text unchanged when it is not an internet date-time.
    static std::string expiryText(std::string_view expiresAt,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
};

}  // namespace wendro
