#include "WendroHostKit/Daemon/DaemonRequests.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/RelayEnvironment.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroAgentCore/Host/AgentSettings.hpp"
#include "WendroAgentCore/Host/HostConnectorControl.hpp"
#include "WendroAgentCore/Host/HostLifecycle.hpp"
#include "WendroAgentCore/Host/HostPairing.hpp"
#include "WendroAgentCore/Host/HostPhones.hpp"
#include "WendroAgentCore/Host/HostRelayLink.hpp"
#include "WendroAgentCore/Host/HostStatusView.hpp"
#include "WendroAgentCore/Orchestration/BuiltInAgents.hpp"
#include "WendroHostKit/Daemon/Daemon.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace wendro {

namespace {

// Made outside the coroutine that awaits it (GCC 12 and capturing lambdas in co_await).
std::function<std::optional<DesktopResumeCommand>()> resumeLookup(TaskRecord task) {
    return [task = std::move(task)] { return desktopResumeCommand(task); };
}

bool isBusy(const TaskRecord& task) { return isActive(task.status); }

AdminResponse unknownConnector(std::string message) {
    AdminResponse response = AdminResponse::failure(std::move(message));
    response.code = std::string(AdminResponse::unknownConnectorCode);
    return response;
}

}  // namespace

AdminResponse StatusReply::ok() const {
    AdminResponse r = AdminResponse::success();
    r.status = Daemon::makeStatus(sources, settings, relayLocked());
    if (auto found = environment.find("PATH"); found != environment.end()) r.status->path = found->second;
    r.status->relayOverride = Daemon::relayOverride(environment);
    return r;
}

bool StatusReply::relayLocked() const { return Daemon::relayOverride(environment).has_value(); }

namespace DaemonRequests {

asio::awaitable<AdminResponse> status(const HostLifecycle& lifecycle, HostStatusView& status, HostPhones& phones,
                                      StatusReply reply) {
    // The relay's wait counts from the request's start, so the answer comes within its own limit.
    const auto began = std::chrono::steady_clock::now();
    if (lifecycle.isReady()) co_await status.refresh();
    const auto left = HostPhones::staleDevicesWait - (std::chrono::steady_clock::now() - began);
    const bool phonesAnswered = co_await phones.refreshStaleDevices(std::max(left, Clock::Duration::zero()));
    status.refreshTerminalCount();
    AdminResponse r = reply.ok();
    if (!phonesAnswered) r.status->phonesLate = true;
    co_return r;
}

asio::awaitable<AdminResponse> phones(HostPhones& phones, StatusReply reply) {
    // A list the relay could not give is no empty list.
    if (auto error = co_await phones.refreshDevices()) co_return AdminResponse::failure("没能从 Relay 取到手机列表：" + *error);
    AdminResponse r = reply.ok();
    std::vector<PhoneInfo> listed;
    for (const auto& phone : phones.pairedPhones())
        listed.push_back(PhoneInfo{.id = phone.client.id,
                                   .name = phone.client.name,
                                   .addedAt = phone.client.addedAt,
                                   .lastSeenAt = phone.lastSeenAt(),
                                   .watches = static_cast<std::int64_t>(phone.watches().size())});
    r.phones = std::move(listed);
    co_return r;
}

asio::awaitable<AdminResponse> removePhone(std::string id, HostPhones& phones, const HostRelayLink& relayLink,
                                           StatusReply reply) {
    // Only a phone of the group can be removed: an id from nowhere is no success. The list is
    // the relay's of this moment, or the last one seen when the relay cannot give it.
    if (relayLink.credentials()) {
        const auto listError = co_await phones.refreshDevices();
        const auto& listed = phones.pairedClients();
        if (std::none_of(listed.begin(), listed.end(), [&](const PairedClient& c) { return c.id == id; })) {
            if (listError) co_return AdminResponse::failure("没能从 Relay 取到手机列表：" + *listError);
            co_return AdminResponse::failure("没有这台手机：" + id + "（id 见 wendro phones）");
        }
    }
    auto error = co_await phones.removeClient(id);
    if (!error) co_return reply.ok();
    const auto& clients = phones.pairedClients();
    if (clients.size() <= 1 && !clients.empty() && clients.front().id == id) *error += "要解散整个配对组，运行 wendro unpair";
    co_return AdminResponse::failure(*error);
}

AdminResponse unpair(HostPairing& pairing, const HostRelayLink& relayLink, StatusReply reply) {
    if (!relayLink.isPaired()) return AdminResponse::failure("这台电脑还没有配对");
    if (auto error = pairing.unpair()) return AdminResponse::failure(*error);
    return reply.ok();
}

AdminResponse settings(StatusReply reply, const std::string& home) {
    AdminResponse r = reply.ok();
    r.settings = Daemon::makeSettings(reply.settings, home);
    return r;
}

asio::awaitable<AdminResponse> updateSettings(SettingsUpdate update, HostConnectorControl& control,
                                              const HostLifecycle& lifecycle, HostStatusView& status, AgentSettings& settings,
                                              std::string home, StatusReply reply) {
    if (auto error = Daemon::applySettingsUpdate(update, control, lifecycle, settings))
        co_return AdminResponse::failure(*error);
    co_await status.refresh();
    co_return DaemonRequests::settings(reply, home);
}

asio::awaitable<AdminResponse> phoneTasks(const HostLifecycle& lifecycle, HostStatusView& status, StatusReply reply) {
    if (lifecycle.isReady()) co_await status.refresh();
    auto [list, counts] = Daemon::makePhoneTasks(status.connectors().phoneTasks());
    AdminResponse r = reply.ok();
    r.phoneTasks = std::move(list);
    r.phoneTaskCounts = std::move(counts);
    co_return r;
}

asio::awaitable<AdminResponse> resumeCommand(std::string taskId, const HostLifecycle& lifecycle, HostStatusView& status,
                                             BlockingPool* pool) {
    // The host's list follows the store only on a refresh: a task the phone just started may not be in it yet.
    if (lifecycle.isReady()) co_await status.refresh();
    const auto& tasks = status.connectors().phoneTasks();
    auto task = std::find_if(tasks.begin(), tasks.end(), [&](const TaskRecord& t) { return t.id == taskId; });
    if (task == tasks.end()) co_return AdminResponse::failure("这条会话已经不在了");
    if (const BuiltInAgent* agent = builtInAgent(connectorKind(task->source)); !agent || !agent->resumesAtComputer)
        co_return AdminResponse::failure("这个 Agent 没有在命令行里接着聊的方式");
    if (isBusy(*task)) co_return AdminResponse::failure("这一轮还没结束，等它停下再在电脑上继续");
    auto job = resumeLookup(*task);
    auto command = co_await runBlocking(pool, std::move(job));
    if (!command) co_return AdminResponse::failure("没找到这个 Agent 的命令行工具或会话记录。");
    AdminResponse r = AdminResponse::success();
    r.resume = ResumeInfo{command->executable, command->arguments, command->workingDirectory, command->pathDirectories};
    co_return r;
}

asio::awaitable<AdminResponse> redetectAgents(const HostLifecycle& lifecycle, HostConnectorControl& control,
                                              StatusReply reply) {
    if (!lifecycle.isReady()) co_return AdminResponse::failure("后台还在启动，稍后再试");
    co_await control.redetectAgents();
    co_return reply.ok();
}

asio::awaitable<AdminResponse> endTerminals(HostStatusView& status, StatusReply reply) {
    const auto open = status.terminalSessionCount();
    co_await status.endAllTerminals();
    // Said only when there was one to end.
    if (open > 0) Daemon::log().notice("电脑上结束了手机开的全部终端");
    co_return reply.ok();
}

asio::awaitable<AdminResponse> pair(HostPairing& pairing, HostPhones& phones, const HostRelayLink& relayLink,
                                    const HostLifecycle& lifecycle, StatusReply reply) {
    auto reusable = [&pairing, &relayLink] {
        const auto& offer = pairing.offer();
        if (!offer || offer->kind != PairingOffer::Kind::newPair || relayLink.hasBeenClaimed()) return false;
        const auto expiry = parseInternetDateTime(offer->expiresAt);
        return expiry && std::chrono::system_clock::now() < *expiry;
    };
    if (!reusable()) co_await pairing.beginPairing();
    // The phones counted now are those a joining phone is told apart from.
    co_await phones.refreshStaleDevices();
    const auto& offer = pairing.offer();
    if (!offer) co_return AdminResponse::failure(lifecycle.lastError().value_or("没能生成配对码"));
    AdminResponse r = reply.ok();
    r.pairing = PairingInfo{offer->kind == PairingOffer::Kind::newPair ? "newPair" : "joinExisting", offer->code,
                            offer->expiresAt, pairing.pairingLink(*offer)};
    co_return r;
}

asio::awaitable<AdminResponse> setConnector(std::string kind, bool enabled, HostConnectorControl& control,
                                            HostStatusView& status, StatusReply reply) {
    if (kind.starts_with("acp:")) {
        std::string id = kind.substr(4);
        auto known = [&status, &id] {
            for (const auto& info : status.connectors().connectorInfos())
                if (info.kind == ConnectorKind::acp && info.connectorId == id) return true;
            return false;
        };
        if (!known()) co_return unknownConnector("没有这个 ACP agent：" + id);
        if (auto error = co_await control.setAcpAgentEnabled(id, enabled)) co_return AdminResponse::failure(*error);
        for (int round = 0; round < 25; ++round) {
            co_await status.refresh();
            for (const auto& info : status.connectors().connectorInfos())
                if (info.kind == ConnectorKind::acp && info.connectorId == id && info.enabled == enabled) co_return reply.ok();
            co_await systemClock().sleepFor(std::chrono::milliseconds(200));
        }
        co_return reply.ok();
    }
    if (auto refused = AdminRequest::connectorKindRefusal(kind)) co_return unknownConnector(std::move(*refused));
    const auto parsed = fromRawValue<ConnectorKind>(kind);
    if (auto error = co_await control.setConnectorEnabled(*parsed, enabled)) co_return AdminResponse::failure(*error);
    co_await status.refresh();
    co_return reply.ok();
}

asio::awaitable<AdminResponse> setRelay(std::string url, bool unpair, HostPairing& pairing, const HostRelayLink& relayLink,
                                        const HostLifecycle& lifecycle, StatusReply reply) {
    if (!lifecycle.isReady()) co_return AdminResponse::failure("后台还在启动，稍后再试");
    if (reply.relayLocked()) co_return AdminResponse::failure("Relay 地址由环境变量 WENDRO_RELAY_URL 指定，先去掉它");
    if (auto refused = RelayEnvironment::refusal(url)) co_return AdminResponse::failure(std::string(*refused));
    URL target = RelayEnvironment::parseRelayURL(url)->baseURL();
    if (const auto& credentials = relayLink.credentials()) {
        if (Daemon::sameRelay(credentials->relayURL, target)) target = credentials->relayURL;
        else if (!unpair) co_return AdminResponse::failure("已配对：切换 Relay 会解散当前配对，加 --unpair 确认");
    }
    if (auto error = pairing.setRelay(target)) co_return AdminResponse::failure(*error);
    Daemon::log().notice("Relay 换成 ", logPublic(target.host && !target.host->empty() ? *target.host : target.text));
    co_return reply.ok();
}

}  // namespace DaemonRequests

}  // namespace wendro
