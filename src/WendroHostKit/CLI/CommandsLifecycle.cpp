#include "WendroHostKit/CLI/Commands.hpp"

#include "WendroProtocol/RelayEnvironment.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/AgentCommandLine.hpp"
#include "WendroConnectorKit/AgentContract/ConnectionCapabilities.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroAgentCore/Orchestration/BuiltInAgents.hpp"
#include "WendroHostKit/CLI/DaemonControl.hpp"
#include "WendroHostKit/CLI/HostCLI.hpp"
#include "WendroHostKit/CLI/ServiceInstaller.hpp"
#include "WendroHostKit/Daemon/InstanceLock.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace wendro {

namespace {

namespace fs = std::filesystem;

constexpr double readyTimeout = 15;
constexpr double stopTimeout = 10;
// The wait ends once the daemon sees them; a busy machine may take as long as a start does.
constexpr double hooksNoticedWait = readyTimeout;
constexpr std::string_view pathDifference = "PATH：换成这次的，后台会找到 ";

// Ctrl-C at the terminal goes to the tool in the foreground, not to us, while it runs.
struct IgnoreInterrupts {
    struct sigaction previousInt {
    }, previousQuit{};
    IgnoreInterrupts() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGINT, &ignore, &previousInt);
        ::sigaction(SIGQUIT, &ignore, &previousQuit);
    }
    ~IgnoreInterrupts() {
        ::sigaction(SIGINT, &previousInt, nullptr);
        ::sigaction(SIGQUIT, &previousQuit, nullptr);
    }
};

std::optional<std::string> nonEmpty(const Commands::Environment& environment, const std::string& name) {
    auto found = environment.find(name);
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

// Whether an agent's row still says that its hooks are missing.
bool hooksMissing(const HostStatus& status, const std::vector<std::string_view>& missing) {
    return std::any_of(status.connectors.begin(), status.connectors.end(), [&missing](const ConnectorStatus& connector) {
        return std::any_of(missing.begin(), missing.end(),
                           [&connector](std::string_view summary) { return connector.summary.starts_with(summary); });
    });
}

bool sameRelay(std::string a, std::string b) {
    while (a.ends_with('/')) a.pop_back();
    while (b.ends_with('/')) b.pop_back();
    const auto x = RelayEnvironment::parseRelayURL(a), y = RelayEnvironment::parseRelayURL(b);
    return x && y ? *x == *y : a == b;
}

// The executable search with another PATH than this process's.
class SearchPathAccess final : public FileSystemAccess {
public:
    explicit SearchPathAccess(std::string path) : path_(std::move(path)) {}
    std::optional<std::string> searchPath() const override { return path_; }

private:
    std::string path_;
};

// The agents whose program a daemon with `path` would find and the one with `daemonPath` does not
// (or finds another copy of), each with the program found.
std::vector<std::string> agentsFoundOnlyWith(const std::string& path, const std::string& daemonPath) {
    const SearchPathAccess shell(path), daemon(daemonPath);
    std::vector<std::string> found;
    for (const auto& agent : builtInAgents()) {
        if (!agent.locate) continue;
        const auto program = agent.locate(shell);
        if (program && program != agent.locate(daemon)) found.push_back(agent.locatedName() + "（" + *program + "）");
    }
    return found;
}

// What a daemon started by this `up` would get and the running one has otherwise: one line each.
// A daemon too old to say gets none (it is replaced for its version).
std::vector<std::string> launchDifferences(const Commands::Environment& environment, const HostStatus& status) {
    std::vector<std::string> lines;
    auto shown = [](const std::optional<std::string>& value) { return value ? *value : std::string("（没有设）"); };
    const auto relay = nonEmpty(environment, "WENDRO_RELAY_URL");
    const bool relayReported = status.relayOverride || !status.relayLocked;
    if (relayReported && status.relayOverride != relay)
        lines.push_back("WENDRO_RELAY_URL：后台是 " + shown(status.relayOverride) + "，这次是 " + shown(relay));
    // Without a PATH of its own `up` passes none, and the daemon's is whatever it got. Another
    // PATH matters only where it changes which agent programs the daemon finds.
    const auto path = nonEmpty(environment, "PATH");
    if (path && status.path && *status.path != *path) {
        std::string found;
        for (const auto& agent : agentsFoundOnlyWith(*path, *status.path)) found += (found.empty() ? "" : "、") + agent;
        if (!found.empty()) lines.push_back(std::string(pathDifference) + found);
    }
    return lines;
}

// Whether two files hold the same bytes.
bool sameContents(const fs::path& a, const fs::path& b) {
    std::error_code error;
    const auto size = fs::file_size(a, error);
    if (error || fs::file_size(b, error) != size || error) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> left(1 << 16), right(1 << 16);
    while (x && y) {
        x.read(left.data(), static_cast<std::streamsize>(left.size()));
        y.read(right.data(), static_cast<std::streamsize>(right.size()));
        if (x.gcount() != y.gcount() || !std::equal(left.begin(), left.begin() + x.gcount(), right.begin())) return false;
    }
    return x.eof() && y.eof();
}

}  // namespace

std::string Commands::installProgram() const {
    const std::string running = programPath();
    const std::string installed = paths.executableFile();
    std::error_code error;
    if (fs::equivalent(running, installed, error) || sameContents(running, installed)) return installed;
    fs::create_directories(fs::path(installed).parent_path());
    // A new file renamed into place: a daemon running the old one keeps its own copy.
    const fs::path next = fs::path(installed).parent_path() / (".wendro-" + RandomID::uuid());
    try {
        fs::copy_file(running, next, fs::copy_options::overwrite_existing);
        fs::permissions(next, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
        fs::rename(next, installed);
    } catch (...) {
        fs::remove(next, error);
        throw;
    }
    printSuccess("已把 " + running + " 装到 " + installed + "：后台服务运行这一份");
    return installed;
}

std::int32_t Commands::up(bool noPair) const {
    // The address is shown and logged; a password in it would be too.
    if (const auto relay = nonEmpty(environment, "WENDRO_RELAY_URL"); relay && RelayEnvironment::carriesCredentials(*relay)) {
        printError("WENDRO_RELAY_URL：" + std::string(RelayEnvironment::credentialsRefusal));
        return 2;
    }
    std::string exe;
    try {
        exe = installProgram();
    } catch (const std::exception& error) {
        printError("没能把这个程序装到 " + paths.executableFile() + "：" + error.what());
        return 1;
    }
    const DaemonControl control = DaemonControl::make(paths, environment);
    if (!startService(control, exe)) return 1;
    const std::vector<std::string_view> newHooks = installAgentHooks();

    std::optional<HostStatus> status = control.waitForReady(readyTimeout, [this] {
        printLine("正在等后台起来…（最多等 " + std::to_string(static_cast<int>(readyTimeout)) + " 秒）");
    });
    if (!status) {
        printError("后台没有在 " + std::to_string(static_cast<int>(readyTimeout)) + " 秒内起来。看看日志：wendro logs");
        return 1;
    }
    if (!replaceOutdated(control, exe, *status)) return 1;
    return reportUp(afterNewHooks(control, newHooks, std::move(*status)), noPair);
}

bool Commands::startService(const DaemonControl& control, const std::string& exe) const {
    const ServiceInstaller& installer = control.installer;
    const ServiceInstaller::Mode mode = installer.mode();
    const bool heldBefore = InstanceLock::probe(paths.lockFile()).held;

    try {
        const bool held = InstanceLock::probe(paths.lockFile()).held;
        if (mode == ServiceInstaller::Mode::systemd) {
            if (held && !installer.isServiceActive() && !control.stopDaemon(stopTimeout)) {
                throw ServiceError("旧的后台进程没有退出，systemd 服务起不来");
            }
            installer.installSystemd(exe);
        } else if (!held) {
            installer.startBackground(exe);
        }
    } catch (const std::exception& error) {
        printError(error.what());
        return false;
    }

    if (mode == ServiceInstaller::Mode::systemd) {
        printSuccess("已安装并启动后台服务（systemd 用户服务 wendro.service）");
        if (installer.lingerEnabled() == false) {
            printWarning("这个用户没有开启 linger：退出 SSH 后服务会跟着停。要让它一直跑，运行：\n    loginctl enable-linger " +
                         installer.userName().value_or("$USER") + "\n（有的机器需要 sudo）");
        }
    } else if (!heldBefore) {
        printSuccess("已在后台启动（这台机器没有 systemd 用户会话，用 nohup 起在后台；重启后要再运行 wendro up）");
    } else {
        printSuccess("后台已在运行");
    }
    return true;
}

bool Commands::replaceOutdated(const DaemonControl& control, const std::string& exe, HostStatus& status) const {
    const std::string current(HostCLI::version());
    // A rebuild keeps the version: the program's file tells that the daemon runs an older one.
    const bool replaced = status.version == current && control.runsProgramFile(exe) == false;
    if (status.version == current && !replaced) return true;
    if (replaced) {
        printWarning("后台还在跑换掉之前的程序（" + exe + " 已是新装的一份），正在重启后台…");
    } else {
        printWarning("后台还在跑 " + (status.version.empty() ? std::string("旧版本") : status.version) + "，正在换成 " +
                     current + "…");
    }
    auto outcome = control.restart(exe, current);
    if (auto* failure = std::get_if<ServiceError>(&outcome)) {
        printError("没能重启后台：" + failure->message());
        return false;
    }
    printSuccess(replaced ? "后台已换成新装的 " + exe : "后台已换成 " + current);
    status = std::get<HostStatus>(outcome);
    return true;
}

std::vector<std::string_view> Commands::installAgentHooks() const {
    std::vector<std::string_view> installed;
    const CommandLineSetup setup = agentSetup();
    for (const AgentHooks* hooks : agentHooks())
        if (hooks->commandLine.install && hooks->commandLine.install(setup))
            installed.push_back(hooks->commandLine.missingSummary);
    return installed;
}

// Hooks installed just now: the daemon notices the file within a moment, and the agents' lines
// say what it then knows.
HostStatus Commands::afterNewHooks(const DaemonControl& control, const std::vector<std::string_view>& missing,
                                   HostStatus status) const {
    if (missing.empty() || !hooksMissing(status, missing)) return status;
    auto seen = control.waitForStatus(hooksNoticedWait, [&missing](const HostStatus& s) { return !hooksMissing(s, missing); });
    return seen ? std::move(*seen) : status;
}

std::int32_t Commands::reportUp(const HostStatus& status, bool noPair) const {
    // A daemon that was running already keeps the environment it started with.
    const auto differences = launchDifferences(environment, status);
    if (!differences.empty()) {
        std::string text = "后台还在用它启动时的环境，和这次的不同：";
        for (const auto& line : differences) text += "\n    " + UnicodeText::printable(line);
        printWarning(text + "\n要换上这次的，运行：wendro down && wendro up");
    }
    // With agents the shell's PATH finds, "none installed" would contradict the line above.
    const bool agentsOnThisPath = std::any_of(differences.begin(), differences.end(),
                                              [](const std::string& line) { return line.starts_with(pathDifference); });
    const std::string_view noneDetected = agentsOnThisPath
                                              ? "后台按它启动时的 PATH 还没检测到 Agent：换上这次的 PATH 后就会找到上面那些"
                                              : "";
    // The relay of a pairing is the one it was made on, whatever the variable says now.
    if (const auto relay = nonEmpty(environment, "WENDRO_RELAY_URL");
        relay && status.paired && !status.relayURL.empty() && !sameRelay(*relay, status.relayURL)) {
        printWarning("这台电脑是在 Relay " + UnicodeText::printable(status.relayURL) +
                     " 上配对的，WENDRO_RELAY_URL 只对新的配对起作用：要换到 " + UnicodeText::printable(*relay) +
                     "，先运行 wendro unpair，再重新配对");
    }

    const bool paired = status.paired && !waitsForFirstScan(status);
    const bool pairsNow = !paired && !noPair && io.inputIsTerminal() && io.outputIsTerminal();
    if (status.ready || status.lastError) {
        printAgents(status.connectors, noneDetected);
        // A pairing that follows says what the relay answers now, a failure included.
        if (status.lastError && !pairsNow) printWarning(UnicodeText::printable(*status.lastError));
    } else {
        printWarning("后台还在启动，稍后用 wendro status 查看");
        printAgents(status.connectors, noneDetected);
    }

    if (paired) {
        printSuccess("已配对（" + std::to_string(status.phones) + " 台手机）。" + status.summary);
        return 0;
    }
    if (noPair) {
        printWarning("还没有配对手机。准备好后运行 wendro pair");
        return 0;
    }
    if (pairsNow) return pair(false, true);
    printWarning("还没有配对手机。不在终端里，不显示配对码：在终端里运行 wendro pair 配对手机");
    return 0;
}

std::int32_t Commands::down(bool uninstalling) const {
    const ServiceInstaller installer{paths, environment};
    const bool systemdService = installer.isInstalled() && installer.systemdAvailable();
    if (!systemdService && !InstanceLock::probe(paths.lockFile()).held) {
        printSuccess("后台本来就没有在运行");
        return 0;
    }
    if (installer.isInstalled() && installer.systemdAvailable()) installer.stopService();
    if (DaemonControl::make(paths, environment).stopDaemon(stopTimeout)) {
        printSuccess(!systemdService ? "已停止后台"
                     : uninstalling  ? "已停止后台服务"
                                    : "已停止后台服务（开机或登录后仍会自动启动；彻底去掉用 wendro uninstall）");
        return 0;
    }
    printError("后台进程没有退出（" + paths.lockFile() + " 仍被占用）");
    return 1;
}

std::int32_t Commands::uninstall(bool purge, bool yes) const {
    if (purge && !yes && !confirm("--purge 会删除配对凭据与数据，之后要重新配对。确定吗？")) return 1;
    down(true);
    const ServiceInstaller installer{paths, environment};
    if (installer.isInstalled() && installer.uninstall()) printSuccess("已删除 " + paths.unitFile());

    const CommandLineSetup setup = agentSetup();
    for (const AgentHooks* hooks : agentHooks())
        if (hooks->commandLine.uninstall) hooks->commandLine.uninstall(setup);

    // This HOME's copy only: the program running may be another HOME's (the try-out road runs the
    // user's own ~/.local/bin/wendro with HOME set elsewhere), a download or a build's output.
    std::error_code ignored;
    if (fs::remove(paths.executableFile(), ignored)) printSuccess("已删除 " + paths.executableFile());

    // Each folder named as it goes.
    const auto removeFolder = [this](const fs::path& folder) {
        std::error_code error;
        if (fs::remove_all(folder, error) > 0 && !error) printSuccess("已删除 " + folder.string());
    };
    if (purge) {
        // A host that never paired is on no phone to show offline.
        const bool paired = fs::exists(paths.credentialsFile(), ignored);
        removeFolder(paths.configDirectory);
        removeFolder(paths.dataDirectory);
        for (const auto& runtime : paths.runtimeCandidates) removeFolder(runtime);
        // ~/.wendro: the daemon's ACP socket goes; the ACP manifests are the user's own and stay.
        const fs::path wendroHome = fs::path(paths.home) / ".wendro";
        const fs::path manifests = wendroHome / "agents";
        removeFolder(wendroHome / "run");
        const bool keptManifests = fs::is_directory(manifests, ignored) && !fs::is_empty(manifests, ignored);
        if (!keptManifests) fs::remove(manifests, ignored);
        fs::remove(wendroHome, ignored);  // only when nothing else is left in it
        printSuccess(paired ? "已卸载并删除凭据与数据。手机上这台电脑会显示离线，可以在手机上把它删掉。"
                            : "已卸载并删除数据。这台电脑没有配对过，手机上没有它。");
        if (keptManifests) {
            printWarning("ACP agent 清单留在 " + manifests.string() + "（是你自己放的）；不要了就自己删掉");
        }
    } else {
        // Say what stays, and promise no pairing that was never made.
        if (fs::exists(paths.credentialsFile(), ignored)) {
            printSuccess("已卸载。凭据留在 " + paths.configDirectory +
                         "，重新安装后不用再配对；彻底删除用 wendro uninstall --purge");
        } else {
            printSuccess("已卸载。这台电脑没有配对，没有留下凭据；彻底删除用 wendro uninstall --purge");
        }
        if (fs::exists(paths.dataDirectory, ignored))
            printLine("任务记录等数据留在 " + paths.dataDirectory + "，设置留在 " + paths.configDirectory);
    }
    return 0;
}

std::int32_t Commands::logs(bool follow) const {
    const ServiceInstaller installer{paths, environment};
    if (installer.isInstalled() && installer.systemdAvailable()) {
        std::vector<std::string> arguments{"--user", "-u", "wendro.service", "-n", "200", "--no-pager"};
        if (follow) arguments.push_back("-f");
        return runTool("journalctl", arguments);
    }
    const std::string log = paths.logFile();
    std::error_code error;
    if (!fs::exists(log, error)) {
        printWarning("还没有日志（" + log + "）");
        return 0;
    }
    std::vector<std::string> arguments{"-n", "200"};
    if (follow) arguments.push_back("-f");
    arguments.push_back(log);
    return runTool("tail", arguments);
}

std::int32_t Commands::runTool(const std::string& tool, const std::vector<std::string>& arguments) const {
    SpawnOptions options;
    options.executable = "/usr/bin/env";
    options.argv0 = "/usr/bin/env";
    options.arguments.push_back(tool);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.grouping = SpawnOptions::Grouping::sameGroup;
    IgnoreInterrupts whileTheToolRuns;
    try {
        ChildProcess child = PlatformProcess::spawn(options);
        const ProcessExit exit = child.wait();
        return exit.exited ? exit.code : 128 + exit.code;
    } catch (const SpawnError& error) {
        printError("运行 " + tool + " 失败：" + error.what());
        return 1;
    }
}

}  // namespace wendro
