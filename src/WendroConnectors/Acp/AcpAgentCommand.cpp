#include "WendroConnectors/Acp/AcpAgentCommand.hpp"

#include "WendroConnectorKit/AgentClientProtocol/AcpProtocol.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroConnectorKit/Transport/JSONRPCPeer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace wendro::AcpAgentCommand {

namespace {

// Bad input, as every command of the program writes it: what is wrong, then the usage.
std::string usageError(const std::string& wrong) { return wrong + "\n用法：wendro agent list | check <id> [--prompt 文字]"; }

std::string yesNo(bool value) { return value ? "是" : "否"; }

std::string originText(AcpAgentSpec::Origin origin) {
    switch (origin) {
    case AcpAgentSpec::Origin::builtin: return "内置";
    case AcpAgentSpec::Origin::manifest: return "清单";
    case AcpAgentSpec::Origin::registry: return "注册表";
    }
    return "";
}

std::string manifestFolder(const Context& context) { return PlatformPath::join(context.home, ".wendro/agents"); }

// A scratch folder of the check's own: created by mkdtemp, so 0700 and never someone else's.
std::optional<std::string> makeScratchFolder(std::string& failure) {
    std::string pattern = AcpProtocol::checkFolderPattern();
    if (::mkdtemp(pattern.data()) == nullptr) {
        failure = pattern + "：" + std::strerror(errno);
        return std::nullopt;
    }
    return pattern;
}

void removeFolder(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

asio::awaitable<JSONValue> answerRequest(std::function<void(const std::string&)> output, std::string method, JSONValue) {
    if (method != "session/request_permission") throw JSONRPCError(JSONRPCError::methodNotFound, "check 模式不支持 " + method);
    output("（agent 请求审批；check 模式一律回 cancelled）");
    co_return JSONValue::object({{"outcome", JSONValue::object({{"outcome", "cancelled"}})}});
}

asio::awaitable<void> showNotification(std::function<void(const std::string&)> output, std::string method, JSONValue params) {
    if (method != "session/update") co_return;
    const JSONValue* update = params["update"];
    if (!update) co_return;
    const AcpSessionUpdate decoded = AcpProtocol::decodeSessionUpdate(*update);
    const AcpToolCall* call = nullptr;
    if (const auto* c = std::get_if<AcpSessionUpdate::ToolCall>(&decoded.value)) call = &c->call;
    if (const auto* c = std::get_if<AcpSessionUpdate::ToolCallUpdate>(&decoded.value)) call = &c->call;
    if (call) output("工具：" + call->title.value_or(call->kind.value_or(call->toolCallId)));
    if (const auto* message = std::get_if<AcpSessionUpdate::AgentMessage>(&decoded.value); message && !message->text.empty())
        output("agent：" + message->text);
}

// Outside the coroutines: GCC 12 can free the captures of a lambda made inside one twice.
std::shared_ptr<JSONRPCPeer> makePeer(const asio::any_io_executor& executor, std::shared_ptr<Channel<std::string>> lines,
                                      std::function<void(const std::string&)> output) {
    auto peer = JSONRPCPeer::create(executor, [lines](std::string text) { lines->send(std::move(text)); });
    peer->setHandlers(
        [output](std::string method, JSONValue params) { return answerRequest(output, std::move(method), std::move(params)); },
        [output](std::string method, JSONValue params) {
            return showNotification(output, std::move(method), std::move(params));
        });
    return peer;
}

// The check shows the exit status only.
asio::awaitable<void> readOutput(std::shared_ptr<AgentProcessHandle> handle, std::shared_ptr<Channel<std::string>> lines,
                                 std::shared_ptr<JSONRPCPeer> peer) {
    co_await readAgentOutput(std::move(handle), std::move(lines), std::move(peer), false);
}

struct Running {
    std::shared_ptr<AgentProcessHandle> handle;
    std::string scratch;
    TaskHandle reader;
    TaskHandle writer;

    void cleanUp() {
        reader.cancel();
        writer.cancel();
        if (handle) handle->terminate();
        removeFolder(scratch);
    }
};

asio::awaitable<AcpStopReason> promptWithLimit(AcpClient client, std::string sessionId, std::string prompt, std::string name,
                                               Clock* clock) {
    auto outcome = co_await withTimeout(
        client.prompt(std::move(sessionId), std::move(prompt), {}),
        std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(promptTimeout)), *clock);
    if (!outcome) throw ConnectorError("等 " + name + " 回应超过 300 秒，可能是卡住了");
    co_return *outcome;
}

// The agents with connectors of their own (every kind of the protocol but acp): `status` and
// `agents` show them, not this check.
bool isBuiltInAgent(const std::string& id) {
    const auto kind = fromRawValue<ConnectorKind>(id);
    return kind && *kind != ConnectorKind::acp;
}

asio::awaitable<void> reportWaiting(std::function<void(const std::string&)> output, std::string name, Clock* clock) {
    for (std::int64_t waited = progressInterval;; waited += progressInterval) {
        co_await clock->sleepFor(std::chrono::seconds(progressInterval));
        output("仍在等 " + name + " 回应（已 " + std::to_string(waited) + " 秒）");
    }
}

void showCapabilities(const AcpCapabilities& capabilities, const std::function<void(const std::string&)>& output) {
    output("ACP 协议版本：" + std::to_string(capabilities.protocolVersion));
    output("loadSession：" + yesNo(capabilities.loadSession));
    output("图片：" + yesNo(capabilities.images));
    output("session/list：" + yesNo(capabilities.listSessions));
    output("登录方式：" + std::to_string(capabilities.authMethodCount) + " 种");
}

// One turn in a new session of the scratch folder, telling how it goes.
asio::awaitable<void> promptOnce(AcpClient client, std::string folder, std::string prompt, std::string name,
                                 std::function<void(const std::string&)> output, Clock* clock) {
    output("正在新建会话…");
    auto opening = client.newSession(folder, {});
    const std::string sessionId = co_await std::move(opening);
    output("会话：" + sessionId);
    output("已发出提示，等 " + name + " 回应…");
    // A long turn says now and then that it is still waiting.
    auto executor = co_await asio::this_coro::executor;
    TaskHandle ticker = spawnTask(executor, "acp.check.progress", reportWaiting(output, name, clock));
    std::exception_ptr turnFailure;
    std::optional<AcpStopReason> reason;
    try {
        reason = co_await promptWithLimit(client, sessionId, prompt, name, clock);
    } catch (...) {
        turnFailure = std::current_exception();
    }
    ticker.cancel();
    if (turnFailure) std::rethrow_exception(turnFailure);
    output("结束原因：" + std::string(rawValue(*reason)));
}

}  // namespace

Context Context::standard(Clock& clock) {
    Context context;
    context.clock = &clock;
    context.home = PlatformPath::homeDirectory();
    context.discover = [] {
        return AcpDiscovery::discover(AcpDiscovery::defaultDirectory(), AcpRegistrySnapshot::entries(),
                                      AcpDiscovery::locateExecutable);
    };
    context.enabledOverrides = [] { return std::map<std::string, bool>{}; };
    context.launcher = [clock = &clock](const AcpLaunchRequest& request) { return standardAcpLauncher(request, *clock); };
    context.output = [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    context.error = [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    };
    return context;
}

void list(const Context& context) {
    const AcpDiscoveryResult result = context.discover();
    const auto overrides = context.enabledOverrides();
    if (result.agents.empty())
        context.output("没有发现 ACP agent。清单放在 " + PlatformPath::trimTrailingSlashes(manifestFolder(context)) +
                       "/<id>.json");
    for (const auto& agent : result.agents) {
        auto found = overrides.find(agent.id);
        const bool enabled = found != overrides.end() ? found->second : agent.defaultEnabled;
        std::string command = "（没有启动命令，只能经反向扩展接入）";
        if (agent.executable) {
            command = *agent.executable;
            for (const auto& argument : agent.arguments) command += " " + argument;
        }
        context.output(agent.id + "\t" + agent.name + "\t" + originText(agent.origin) + "\t" + (enabled ? "已启用" : "已停用") +
                       "\t" + command);
    }
    for (const auto& problem : result.problems) context.output("✗ " + problem.file + "：" + problem.reason);
}

asio::awaitable<std::int32_t> check(std::string id, std::optional<std::string> prompt, Context context) {
    if (!context.clock) throw std::invalid_argument("agent check needs a clock");
    const AcpDiscoveryResult result = context.discover();
    const AcpAgentSpec* agent = nullptr;
    for (const auto& candidate : result.agents)
        if (candidate.id == id) {
            agent = &candidate;
            break;
        }
    if (!agent) {
        if (isBuiltInAgent(id))
            context.error(
                usageError(id + " 是内置 agent，不走 ACP，agent check 查不了它：用 wendro status 或 wendro agents 看它的状态"));
        else context.error(usageError("没有发现 id 为 " + id + " 的 agent（先跑 wendro agent list 看看）"));
        co_return 2;
    }
    if (!agent->executable) {
        context.error(agent->name + " 没有启动命令：只能由 agent 自己经反向扩展连 " +
                      PlatformPath::join(context.home, ".wendro/run/acp.sock"));
        co_return 1;
    }
    std::string scratchFailure;
    auto scratch = makeScratchFolder(scratchFailure);
    if (!scratch) {
        context.error("起不来：建不了临时目录 " + scratchFailure);
        co_return 1;
    }

    Running running;
    running.scratch = *scratch;
    AcpLaunchRequest request{
        *agent->executable, agent->arguments,
        AgentBinary::launchEnvironment(*agent->executable, agent->environment, PlatformProcess::currentEnvironment()),
        *scratch};
    auto executor = co_await asio::this_coro::executor;
    std::exception_ptr failure;
    try {
        running.handle = context.launcher(request)->launch(executor);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        context.error("起不来：" + acpDescribeError(failure));
        removeFolder(*scratch);
        co_return 1;
    }

    auto lines = std::make_shared<Channel<std::string>>();
    auto peer = makePeer(executor, lines, context.output);
    running.writer = spawnTask(executor, "acp.check.writer", writeAgentLines(running.handle, lines));
    running.reader = spawnTask(executor, "acp.check.reader", readOutput(running.handle, lines, peer));

    AcpClient client(peer);
    try {
        const AcpCapabilities capabilities = co_await client.initialize("check", initializeTimeout);
        showCapabilities(capabilities, context.output);
        if (prompt) {
            auto turn = promptOnce(client, *scratch, *prompt, agent->name, context.output, context.clock);
            co_await std::move(turn);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) context.error("失败：" + acpDescribeError(failure));
    running.cleanUp();
    co_return failure ? 1 : 0;
}

asio::awaitable<std::int32_t> run(std::vector<std::string> arguments, Context context) {
    if (arguments.empty()) {
        context.error(usageError("wendro agent 后面要写 list 或 check <id>"));
        co_return 2;
    }
    if (arguments[0] != "list" && arguments[0] != "check") {
        context.error(usageError("wendro agent 没有 " + arguments[0] + " 这个子命令"));
        co_return 2;
    }
    if (arguments[0] == "list") {
        if (arguments.size() > 1) {
            context.error(usageError("wendro agent list 不接受参数 " + arguments[1]));
            co_return 2;
        }
        list(context);
        co_return 0;
    }
    if (arguments.size() < 2) {
        context.error(usageError("wendro agent check 后面要写 agent 的 id"));
        co_return 2;
    }
    std::optional<std::string> prompt;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != "--prompt") continue;
        if (i + 1 == arguments.size()) {
            context.error(usageError("--prompt 后面要跟一句话"));
            co_return 2;
        }
        prompt = arguments[i + 1];
        break;
    }
    co_return co_await check(arguments[1], std::move(prompt), std::move(context));
}

std::int32_t runBlocking(const std::vector<std::string>& arguments, Context context) {
    if (!context.clock) throw std::invalid_argument("agent check needs a clock");
    asio::io_context io;
    std::int32_t status = 1;
    asio::co_spawn(io, run(arguments, std::move(context)),
                   [&status](std::exception_ptr error, std::int32_t value) { status = error ? 1 : value; });
    io.run();
    return status;
}

}  // namespace wendro::AcpAgentCommand
