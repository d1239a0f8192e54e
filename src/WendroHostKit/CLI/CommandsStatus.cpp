#include "WendroHostKit/CLI/Commands.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/RelayEnvironment.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroHostKit/Admin/AdminSocket.hpp"
#include "WendroHostKit/CLI/CommandOptions.hpp"
#include "WendroHostKit/CLI/DaemonControl.hpp"
#include "WendroHostKit/CLI/HostCLI.hpp"
#include "WendroHostKit/CLI/ServiceInstaller.hpp"
#include "WendroHostKit/CLI/UpdateCheck.hpp"
#include "WendroHostKit/Daemon/InstanceLock.hpp"

#include <algorithm>

namespace wendro {

namespace {

using Kind = AdminRequest::Kind;

std::string versionText(const std::string& version) { return version.empty() ? "旧版本" : version; }

// `status --json` of a running daemon: its status with both versions.
nlohmann::json runningStatusObject(const HostStatus& status, const std::string& current) {
    nlohmann::json object;
    try {
        object = ProtocolJSON::toValue(status);
    } catch (const std::exception&) {
    }
    if (!object.is_object()) object = nlohmann::json::object();
    object["version"] = current;
    object["daemonVersion"] = status.version;
    object["daemon"] = "running";
    return object;
}

}  // namespace

bool Commands::waitsForFirstScan(const HostStatus& status) { return status.paired && status.pairingStage == "awaitingClaim"; }

std::int32_t Commands::status(bool json) const {
    const std::string current(HostCLI::version());
    std::optional<HostStatus> status;
    try {
        status = DaemonControl::make(paths, environment).request(AdminRequest::make(Kind::status), 5).status;
    } catch (const AdminClient::Failure&) {
        // Judged by the lock below.
    }
    if (!status) {
        const bool held = InstanceLock::probe(paths.lockFile()).held;
        if (json) {
            printJSONObject({{"daemon", held ? "starting" : "stopped"}, {"version", current}});
        } else if (held) {
            printError("wendro 后台正在启动（或没有应答），过几秒再运行 wendro status；一直这样就看看 wendro logs。");
        } else {
            printError(AdminClient::Failure::daemonNotRunning().what());
        }
        return 3;
    }
    if (json) {
        printJSONObject(runningStatusObject(*status, current));
        return 0;
    }

    // Unpaired, the summary is the pairing line's own word: said once, below.
    const bool summaryIsPairing = !status->paired && status->summary == "未配对";
    printLine("wendro " + current + (summaryIsPairing ? "" : " · " + status->summary));
    if (status->version != current) {
        printWarning("后台还在跑 " + versionText(status->version) + "：运行 wendro up 换成 " + current);
    } else if (DaemonControl::make(paths, environment).runsProgramFile(paths.executableFile()) == false) {
        // A rebuild keeps the version: the installed program's file tells the daemon runs another one.
        printWarning("后台跑的不是装好的 " + paths.executableFile() +
                     "（之后又装过新的一份，或者后台是从别处启动的）：运行 wendro up 换上它");
    }
    if (!status->ready && !status->lastError) printWarning("后台还在启动");
    // The summary says only that the session is down; say where and what to try.
    if (status->paired && status->connection == "disconnected" && !status->relayURL.empty()) {
        printWarning(
            "连不上 Relay（" + status->relayURL +
            "）：后台会自己重试；一直这样就检查网络和代理设置（原因在 wendro logs 里），或者用 wendro relay 换一个 Relay");
    }
    if (waitsForFirstScan(*status)) {
        printLine("配对码在等第一台手机扫码（运行 wendro pair 显示二维码）");
    } else if (status->paired) {
        printLine("已配对 · " + std::to_string(status->phones) + " 台手机");
        if (status->phonesLate == true) printWarning("Relay 这次没有及时答复手机列表，台数是上次知道的");
    } else {
        printLine("未配对（运行 wendro pair）");
    }
    if (status->runningTasks > 0) printLine("正在跑的任务：" + std::to_string(status->runningTasks) + " 个");
    if (status->terminalSessions > 0) {
        printLine("手机开着的终端：" + std::to_string(status->terminalSessions) + " 个（wendro terminals end 全部结束）");
    }
    if (status->keyFingerprint) printLine("组密钥指纹：" + *status->keyFingerprint);
    if (status->lastError) printWarning(UnicodeText::printable(*status->lastError));
    printAgents(status->connectors);

    // The notice reflects the previous check; a stale cache starts a refresh for later runs.
    const auto now = std::chrono::system_clock::now();
    const UpdateCheck check{paths, environment};
    const auto cache = check.readCache();
    if (!UpdateCheck::isFresh(cache, now)) {
        check.writeCache(cache ? cache->latest : std::nullopt, now);
        try {
            spawnDetached(programPath(), {"update", "--refresh-cache"}, "/dev/null");
        } catch (const std::exception&) {
        }
    }
    if (cache && cache->latest && UpdateCheck::isNewer(*cache->latest, current)) {
        printWarning("有新版本 " + *cache->latest + "：运行 wendro update");
    }
    return 0;
}

std::optional<HostStatus> Commands::runningStatus(const DaemonControl& control) const {
    AdminResponse response;
    try {
        response = control.request(AdminRequest::make(Kind::status), 5);
    } catch (const AdminClient::Failure& failure) {
        printError(failure.what());
        return std::nullopt;
    }
    if (!response.status) printError(AdminClient::Failure::daemonNotRunning().what());
    return response.status;
}

std::int32_t Commands::agents(const std::vector<std::string>& arguments) const {
    const DaemonControl control = DaemonControl::make(paths, environment);
    if (arguments.empty()) {
        const std::optional<HostStatus> status = runningStatus(control);
        if (!status) return 1;
        printAgents(status->connectors);
        return 0;
    }
    if (arguments[0] != "enable" && arguments[0] != "disable")
        return usageError("wendro agents 没有 " + arguments[0] + " 这个子命令", "agents");
    if (arguments.size() < 2) return usageError("wendro agents " + arguments[0] + " 后面要写一个 Agent", "agents");
    if (arguments.size() > 2) return usageError("多余的参数：" + joinedFrom(arguments, 2), "agents");
    // A name that can be no agent needs no daemon to be refused.
    if (auto refused = AdminRequest::connectorKindRefusal(arguments[1])) return usageError(*refused, "agents");
    const bool enabled = arguments[0] == "enable";
    AdminResponse response;
    try {
        response = control.request(AdminRequest::setConnectorRequest(arguments[1], enabled), AdminClient::longRequestWait);
    } catch (const AdminClient::Failure& failure) {
        if (failure.kind == AdminClient::Failure::Kind::badInput) return usageError(failure.what(), "agents");
        printError(failure.what());
        return 1;
    }
    const std::string done = arguments[1] + " 已" + (enabled ? "启用" : "停用");
    // Switched on, but with nothing installed there is nothing to run yet.
    auto detected = [&] {
        if (!response.status) return true;
        const auto& rows = response.status->connectors;
        return std::any_of(rows.begin(), rows.end(),
                           [&](const ConnectorStatus& c) { return c.selector() == arguments[1] && c.available; });
    };
    if (enabled && !detected()) {
        printWarning(done + "，但这台电脑上还没检测到它：装好后就会生效");
    } else {
        printSuccess(done);
    }
    if (response.status) printAgents(response.status->connectors);
    return 0;
}

std::int32_t Commands::relay(const std::vector<std::string>& arguments) const {
    const RelayArguments parsed = RelayArguments::parse(arguments);
    if (parsed.kind == RelayArguments::Kind::invalid) {
        std::vector<std::string> targets;
        for (const auto& argument : arguments)
            if (argument != "--unpair") targets.push_back(argument);
        if (targets.empty()) return usageError("--unpair 要和要换到的 Relay 一起写", "relay");
        if (targets.size() > 1) return usageError("多余的参数：" + joinedFrom(targets, 1), "relay");
        return usageError("wendro relay 没有 " + targets.front() + " 这个选项", "relay");
    }
    // A malformed address is a usage error like any other; the daemon need not be asked.
    if (parsed.kind == RelayArguments::Kind::set) {
        if (const auto refused = RelayEnvironment::refusal(parsed.url)) return usageError(*refused, "relay");
    }
    const DaemonControl control = DaemonControl::make(paths, environment);
    if (parsed.kind == RelayArguments::Kind::show) {
        const std::optional<HostStatus> status = runningStatus(control);
        if (!status) return 1;
        const auto environmentKind = RelayEnvironment::parseRelayURL(status->relayURL);
        if (!environmentKind) {
            printError("后台没有报 Relay 地址（版本太旧）：运行 wendro up 换成 " + std::string(HostCLI::version()));
            return 1;
        }
        const char* name = environmentKind->kind() == RelayEnvironment::Kind::production ? "正式"
                           : environmentKind->kind() == RelayEnvironment::Kind::test     ? "测试"
                                                                                         : "自定义";
        printLine("Relay：" + status->relayURL + "（" + name + "）" +
                  (status->relayLocked ? "（由 WENDRO_RELAY_URL 指定）" : ""));
        return 0;
    }
    // Only a host that had a pairing pairs "again".
    bool wasPaired = false;
    try {
        const AdminResponse before = control.request(AdminRequest::make(Kind::status), 5);
        wasPaired = before.status && before.status->paired;
    } catch (const AdminClient::Failure&) {
        // The change below says why the daemon cannot be asked.
    }
    AdminResponse response;
    try {
        response = requestShowingWait(control, AdminRequest::setRelayRequest(parsed.url, parsed.unpair),
                                      "正在换到 Relay " + parsed.url);
    } catch (const AdminClient::Failure& failure) {
        printError(failure.what());
        return 1;
    }
    const std::string shown = response.status && !response.status->relayURL.empty() ? response.status->relayURL : parsed.url;
    if (response.status && response.status->paired) {
        printSuccess("Relay 已是 " + shown + "，配对不变");
    } else if (wasPaired) {
        printSuccess("已切换到 " + shown + "，运行 wendro pair 重新配对");
    } else {
        printSuccess("已切换到 " + shown + "，运行 wendro pair 配对手机");
    }
    return 0;
}

}  // namespace wendro
