#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectorKit/Platform/WholeWrite.hpp"
#include "WendroConnectorKit/Transport/LineSplitter.hpp"
#include "WendroTools/CLICommand.hpp"
#include "WendroTools/MCPServer.hpp"
#include "WendroTools/PortText.hpp"
#include "WendroTools/ShareSummaries.hpp"
#include "WendroTools/ToolsError.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace wendro {

namespace {

using Option = CLIParser::Option;

const char* optionName(Option option) {
    switch (option) {
    case Option::title: return "title";
    case Option::json: return "json";
    case Option::port: return "port";
    case Option::dir: return "dir";
    case Option::cmd: return "cmd";
    case Option::cwd: return "cwd";
    }
    return "";
}

std::optional<Option> optionNamed(std::string_view name) {
    if (name == "directory") return Option::dir;
    if (name == "command") return Option::cmd;
    for (Option option : {Option::title, Option::json, Option::port, Option::dir, Option::cmd, Option::cwd})
        if (name == optionName(option)) return option;
    return std::nullopt;
}

std::string joinedWords(const std::vector<std::string>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) out += (i == from ? "" : " ") + words[i];
    return out;
}

std::string singleArgument(const std::vector<std::string>& positionals, const char* missing) {
    if (positionals.empty() || positionals.front().empty()) throw CLIUsageError(missing);
    if (positionals.size() > 1) throw CLIUsageError("多余的参数：" + joinedWords(positionals, 1));
    return positionals.front();
}

void noPositionals(const std::vector<std::string>& positionals) {
    if (!positionals.empty()) throw CLIUsageError("多余的参数：" + joinedWords(positionals, 0));
}

std::optional<std::string> title(const CLIParser::Options& options) {
    auto found = options.values.find(Option::title);
    if (found == options.values.end() || UnicodeText::trimmed(found->second).empty()) return std::nullopt;
    return found->second;
}

std::int64_t port(const std::string& text) {
    const CLIUsageError refusal("--port 需要 1–65535 之间的端口号，收到：" + text);
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) throw refusal;
    auto value = portFromText(std::string_view(text).substr(first, text.find_last_not_of(" \t") - first + 1));
    if (!value) throw refusal;
    return *value;
}

std::optional<std::string> nonEmptyValue(Option option, const CLIParser::Options& options) {
    auto found = options.values.find(option);
    if (found == options.values.end()) return std::nullopt;
    if (UnicodeText::trimmed(found->second).empty()) throw CLIUsageError(std::string("--") + optionName(option) + " 不能为空");
    return found->second;
}

CLICommand::PreviewTarget previewTarget(const CLIParser::Options& options) {
    std::optional<std::int64_t> chosenPort;
    if (auto given = options.values.find(Option::port); given != options.values.end()) chosenPort = port(given->second);
    auto dir = nonEmptyValue(Option::dir, options);
    auto cmd = nonEmptyValue(Option::cmd, options);
    auto cwd = nonEmptyValue(Option::cwd, options);
    if (chosenPort && dir) throw CLIUsageError("--port 和 --dir 只能二选一");
    if (cmd && !chosenPort) throw CLIUsageError("--cmd 需要配合 --port（dev server 监听的端口）");
    if (cwd && !cmd) throw CLIUsageError("--cwd 只能和 --cmd 一起用");
    if (chosenPort) return CLICommand::PreviewTarget{CLICommand::PreviewTarget::Port{*chosenPort, cmd, cwd}};
    if (dir) return CLICommand::PreviewTarget{CLICommand::PreviewTarget::Directory{*dir}};
    throw CLIUsageError("需要 --port <端口>（本机正在运行的网页）或 --dir <目录>（静态文件）");
}

std::string encodedOrNull(const auto& value) {
    try {
        return ProtocolJSON::encode(value);
    } catch (const std::exception&) {
        return "null";
    }
}

constexpr const char* outsideTask = "wendro 只能在 Wendro 从手机下发的任务里使用（缺少 WENDRO_TOOLS_URL / WENDRO_TASK_TOKEN）";

// A failure as every command of the program writes it.
std::string failureLine(const std::string& message) { return "wendro：" + message; }

// Bad input: what is wrong, then the usage line of that command as the help text gives it.
std::string usageErrorLine(const std::string& wrong, const std::vector<std::string>& arguments, const AgentToolOffer& offer) {
    const std::string help = CLIRunner::usage(offer);
    if (!arguments.empty()) {
        for (const char* end : {" ", "\n"}) {
            const auto at = help.find("\n  wendro " + arguments.front() + end);
            if (at == std::string::npos) continue;
            const auto from = at + 3;
            return failureLine(wrong + "\n用法：" + help.substr(from, help.find('\n', from) - from));
        }
    }
    return failureLine(wrong + "\n运行 wendro --help 查看用法。");
}

asio::awaitable<void> perform(const CLICommand& command, ToolsService& service, const CLIContext& context) {
    const LocalContext local = context.localContext();
    const auto now = context.now();
    auto printShared = [&](const Artifact& artifact, bool json) {
        context.standardOutput(json ? encodedOrNull(artifact)
                                    : ShareSummaries::shareConfirmation(artifact, now, !context.offer.previews));
    };
    if (auto* share = std::get_if<CLICommand::Share>(&command.value)) {
        printShared(co_await service.shareFile(local.resolve(share->path), share->title), share->json);
    } else if (auto* link = std::get_if<CLICommand::Link>(&command.value)) {
        printShared(co_await service.shareLink(link->url, link->title), link->json);
    } else if (auto* preview = std::get_if<CLICommand::Preview>(&command.value)) {
        SharePreviewRequest request;
        if (auto* target = std::get_if<CLICommand::PreviewTarget::Port>(&preview->target.value)) {
            request = SharePreviewRequest::fromUserInput(target->port, std::nullopt, target->command, target->cwd,
                                                         preview->title, local);
        } else {
            const auto& directory = std::get<CLICommand::PreviewTarget::Directory>(preview->target.value);
            request = SharePreviewRequest::fromUserInput(std::nullopt, directory.path, std::nullopt, std::nullopt,
                                                         preview->title, local);
        }
        printShared(co_await service.sharePreview(std::move(request)), preview->json);
    } else if (auto* stop = std::get_if<CLICommand::Stop>(&command.value)) {
        co_await service.stopShare(stop->id);
        context.standardOutput(stop->json ? "{}" : "已停止分享：" + stop->id);
    } else if (auto* list = std::get_if<CLICommand::List>(&command.value)) {
        auto artifacts = co_await service.listShares();
        if (list->json) {
            context.standardOutput(encodedOrNull(artifacts));
        } else if (artifacts.empty()) {
            context.standardOutput("这个任务还没有分享任何内容。");
        } else {
            std::string lines;
            for (const auto& artifact : artifacts)
                lines += (lines.empty() ? "" : "\n") + ShareSummaries::listLine(artifact, now);
            context.standardOutput(lines);
        }
    }
}

asio::awaitable<std::int32_t> runMCP(const CLIContext& context) {
    MCPServer server;
    server.version = context.version;
    server.offer = context.offer;
    auto cli = context.environment.find(std::string(ToolsEnvironment::cliKey));
    if (cli != context.environment.end()) server.cliPath = cli->second;
    try {
        auto environment = ToolsEnvironment::fromEnvironment(context.environment);
        server.service = context.makeService(environment);
        server.cliPath = environment.cliPath;
    } catch (const ToolsError& error) {
        server.unavailableReason = error.englishMessage();
        context.standardError("wendro mcp: " + error.englishMessage() + " Every tool call returns this error.");
    } catch (const std::exception& error) {
        server.unavailableReason = describeException(error);
    }
    server.local = context.localContext();
    server.now = context.now;
    server.log = context.standardError;
    co_await server.run(context.standardInputLines(), context.standardOutput);
    co_return 0;
}

void writeLine(FILE* stream, const std::string& line) {
    const std::string text = line + "\n";
    // One write per line, so concurrent replies never interleave.
    (void)writeWhole(::fileno(stream), text);
}

// Standard input, line by line, on a thread of its own. A read of it cannot be interrupted, so the
// thread waits in poll() on the input and a stop pipe: whoever lets go of the lines last ends the
// read and joins the thread, even while the other side keeps the input open.
class StandardInputReader {
public:
    StandardInputReader() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            stopRead_.reset(ends[0]);
            stopWrite_.reset(ends[1]);
        }
        thread_ = std::thread([this] { read(); });
    }
    ~StandardInputReader() {
        if (stopWrite_) {
            const char stop = 0;
            [[maybe_unused]] const ssize_t written = ::write(stopWrite_.get(), &stop, 1);
        }
        thread_.join();
    }
    StandardInputReader(const StandardInputReader&) = delete;
    StandardInputReader& operator=(const StandardInputReader&) = delete;

    Channel<std::string> lines;

private:
    // A line over the cap is passed on as `overlongLine`; the splitter skips its bytes as they come
    // once they pass the cap unfinished.
    void pass(std::string_view line) {
        if (line.size() > MCPServer::maxLineBytes) {
            lines.send(std::string(MCPServer::overlongLine));
            return;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.send(std::string(line));
    }

    // Readable, or the end of the input; false once the owner stopped the read.
    bool waitForInput() {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, stopRead_ ? 2 : 1, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return false;
            return fds[1].revents == 0 || !stopRead_;
        }
    }

    void read() {
        ::pthread_setname_np(::pthread_self(), "wendro.stdin");
        LineSplitter splitter(MCPServer::maxLineBytes, LineSplitter::Overlong::skipToLineFeed);
        char buffer[64 * 1024];
        bool stopped = false;
        for (;;) {
            if (!waitForInput()) {
                stopped = true;
                break;
            }
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            // An over-long line these bytes end goes out before the lines after it.
            bool skipEnds = splitter.unfinishedSkip().has_value();
            auto fed = splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), [&](std::string_view line) {
                if (std::exchange(skipEnds, false)) lines.send(std::string(MCPServer::overlongLine));
                pass(line);
            });
            if (fed.skipped && skipEnds) lines.send(std::string(MCPServer::overlongLine));
        }
        if (!stopped) {
            if (splitter.unfinishedSkip()) {
                lines.send(std::string(MCPServer::overlongLine));
            } else if (std::string rest = splitter.takeRest(); !rest.empty()) {
                pass(rest);
            }
        }
        lines.close();
    }

    UniqueFd stopRead_, stopWrite_;
    std::thread thread_;
};

std::shared_ptr<Channel<std::string>> readStandardInput() {
    auto reader = std::make_shared<StandardInputReader>();
    return std::shared_ptr<Channel<std::string>>(reader, &reader->lines);
}

}  // namespace

CLICommand CLIParser::parse(const std::vector<std::string>& arguments) {
    if (arguments.empty()) throw CLIUsageError("缺少子命令");
    const std::string& word = arguments.front();
    if (word == "-h" || word == "--help" || word == "help") return CLICommand{CLICommand::Help{}};
    if (word == "--version") return CLICommand{CLICommand::Version{}};
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    for (const auto& each : rest) {
        if (each == "--") break;
        if (each == "-h" || each == "--help") return CLICommand{CLICommand::Help{}};
    }
    if (word == "share") {
        auto options = parseOptions(rest, word, {Option::title, Option::json});
        return CLICommand{CLICommand::Share{singleArgument(options.positionals, "缺少要分享的文件：wendro share <文件>"),
                                            title(options), options.json}};
    }
    if (word == "link") {
        auto options = parseOptions(rest, word, {Option::title, Option::json});
        return CLICommand{
            CLICommand::Link{singleArgument(options.positionals, "缺少链接：wendro link <URL>"), title(options), options.json}};
    }
    if (word == "preview") {
        auto options = parseOptions(rest, word,
                                    {Option::port, Option::dir, Option::cmd, Option::cwd, Option::title, Option::json});
        noPositionals(options.positionals);
        auto target = previewTarget(options);
        return CLICommand{CLICommand::Preview{std::move(target), title(options), options.json}};
    }
    if (word == "stop") {
        auto options = parseOptions(rest, word, {Option::json});
        return CLICommand{CLICommand::Stop{
            singleArgument(options.positionals, "缺少预览 ID：wendro stop <ID>（ID 见 wendro list）"), options.json}};
    }
    if (word == "list") {
        auto options = parseOptions(rest, word, {Option::json});
        noPositionals(options.positionals);
        return CLICommand{CLICommand::List{options.json}};
    }
    if (word == "mcp") {
        auto options = parseOptions(rest, word, {});
        noPositionals(options.positionals);
        return CLICommand{CLICommand::MCP{}};
    }
    throw CLIUsageError("未知子命令：" + word);
}

CLIParser::Options CLIParser::parseOptions(const std::vector<std::string>& words, const std::string& command,
                                           const std::vector<Option>& allowed) {
    Options options;
    bool onlyPositionals = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (onlyPositionals || word == "-" || !word.starts_with("-")) {
            options.positionals.push_back(word);
            continue;
        }
        if (word == "--") {
            onlyPositionals = true;
            continue;
        }
        if (!word.starts_with("--")) throw CLIUsageError(command + " 不认识选项 " + word);
        const std::string body = word.substr(2);
        const auto equals = body.find('=');
        const std::string name = body.substr(0, equals);
        std::optional<std::string> inlineValue;
        if (equals != std::string::npos) inlineValue = body.substr(equals + 1);
        auto option = optionNamed(name);
        if (!option || std::find(allowed.begin(), allowed.end(), *option) == allowed.end())
            throw CLIUsageError(command + " 不认识选项 --" + name);
        if (*option == Option::json) {
            if (inlineValue) throw CLIUsageError("--json 不接受参数");
            options.json = true;
            continue;
        }
        if (options.values.contains(*option)) throw CLIUsageError(std::string("--") + optionName(*option) + " 只能给一次");
        if (inlineValue) {
            options.values[*option] = *inlineValue;
        } else if (i + 1 < words.size()) {
            options.values[*option] = words[++i];
        } else {
            throw CLIUsageError(std::string("--") + optionName(*option) + " 后面缺少参数");
        }
    }
    return options;
}

LocalContext CLIContext::localContext() const {
    LocalContext local{currentDirectory, homeDirectory, std::nullopt};
    if (auto exact = environment.find("PATH"); exact != environment.end()) {
        local.path = exact->second;
    } else {
        for (const auto& [key, value] : environment) {
            std::string upper = key;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (upper == "PATH") local.path = value;
        }
    }
    return local;
}

CLIContext CLIContext::live(std::string version, std::optional<std::string> build) {
    CLIContext context;
    context.environment = PlatformProcess::currentEnvironment();
    std::error_code ignored;
    context.currentDirectory = std::filesystem::current_path(ignored).string();
    context.homeDirectory = PlatformPath::homeDirectory();
    context.version = std::move(version);
    context.build = std::move(build);
    context.now = [] { return std::chrono::system_clock::now(); };
    context.makeService = [](const ToolsEnvironment& tools) -> std::shared_ptr<ToolsService> {
        return std::make_shared<ToolsClient>(tools);
    };
    context.standardOutput = [](const std::string& line) { writeLine(stdout, line); };
    context.standardError = [](const std::string& line) { writeLine(stderr, line); };
    context.standardInputLines = readStandardInput;
    return context;
}

std::string CLIRunner::usage(const AgentToolOffer& offer) {
    std::string text =
        "wendro：把这台电脑上的成果分享到用户的手机（Wendro）。\n"
        "\n"
        "只能在 Wendro 从手机下发的任务里使用：用户不在电脑前，看不到屏幕，也打不开 localhost。\n"
        "\n"
        "用法：\n"
        "  wendro share <文件> [--title 标题] [--json]\n";
    text += offer.compressesVideos ? "      分享截图、图片、视频或其他文件（不超过 10 MB，视频会自动压缩）。\n"
                                   : "      分享截图、图片、视频或其他文件（不超过 10 MB，视频按原样发送）。\n";
    text +=
        "  wendro link <URL> [--title 标题] [--json]\n"
        "      分享一个公网 http(s) 链接。\n";
    if (offer.previews)
        text +=
            "  wendro preview --port <端口> [--cmd \"<命令>\" [--cwd <目录>]] [--title 标题] [--json]\n"
            "      把本机端口上的网页分享为预览。给 --cmd 时由 Wendro 在 --cwd（默认当前目录）\n"
            "      启动并托管这条 dev server 命令，等端口可连后返回。\n"
            "  wendro preview --dir <目录> [--title 标题] [--json]\n"
            "      把静态文件目录分享为预览，目录请求返回 index.html。\n"
            "  wendro stop <预览 ID>\n"
            "      停止分享预览（同时停掉 Wendro 托管的命令）。\n";
    else
        text +=
            "  wendro stop <ID>\n"
            "      停止分享这个任务分享过的一项内容（ID 见 wendro list）。\n";
    text +=
        "  wendro list [--json]\n"
        "      列出这个任务已分享的内容与 ID。\n"
        "  wendro mcp\n"
        "      作为 MCP server 运行（stdio）。\n"
        "  wendro agent list                       列出 Wendro 发现到的 ACP agent\n"
        "  wendro agent check <id> [--prompt 文字]  自查一个 ACP agent 能不能接入\n"
        "  wendro --help | --version\n"
        "\n"
        "说明：\n";
    if (offer.previews)
        text +=
            "  - 跑 dev server 优先用 --cmd：你在后台自己起的进程可能在这一轮结束时被结束，\n"
            "    Wendro 托管的命令会一直运行到停止分享或预览过期（约 2 小时）。\n"
            "  - 页面里的接口请用相对路径或 dev server 的代理；写死的 http://localhost:<其他端口> 在手机上打不开。\n";
    else text += "  - 这台电脑不能把网页分享为预览：要给手机看页面，请截图后用 wendro share 发送。\n";
    text +=
        "  - 相对路径按当前目录解析。--json 输出原始产物 JSON。\n"
        "  - 退出码：0 成功；1 Wendro 报错或连不上；2 用法错误或不在 Wendro 任务里。";
    return text;
}

asio::awaitable<std::int32_t> CLIRunner::run(std::vector<std::string> arguments, CLIContext context) {
    if (auto pipe = context.environment.find(std::string(ToolsEnvironment::contextPipeKey));
        pipe != context.environment.end()) {
        std::optional<ToolsVariables> record;
        try {
            record = co_await ToolsEnvironment::readContextPipe(pipe->second);
        } catch (const std::exception&) {
        }
        if (!record) {
            context.standardError(failureLine(outsideTask));
            co_return 2;
        }
        for (auto& [key, value] : *record) context.environment[key] = std::move(value);
    }
    std::optional<CLICommand> parsed;
    try {
        parsed = CLIParser::parse(arguments);
    } catch (const CLIUsageError& error) {
        context.standardError(usageErrorLine(error.message, arguments, context.offer));
        co_return 2;
    } catch (const std::exception& error) {
        context.standardError(failureLine(describeException(error)));
        co_return 2;
    }
    const CLICommand& command = *parsed;
    if (std::holds_alternative<CLICommand::MCP>(command.value)) co_return co_await runMCP(context);
    if (std::holds_alternative<CLICommand::Help>(command.value)) {
        context.standardOutput(usage(context.offer));
        co_return 0;
    }
    if (std::holds_alternative<CLICommand::Version>(command.value)) {
        context.standardOutput("wendro " + context.version + (context.build ? " (" + *context.build + ")" : ""));
        co_return 0;
    }
    std::shared_ptr<ToolsService> service;
    try {
        service = context.makeService(ToolsEnvironment::fromEnvironment(context.environment));
    } catch (const ToolsError& error) {
        context.standardError(failureLine(error.message()));
        co_return error.exitCode();
    } catch (const std::exception& error) {
        context.standardError(failureLine(describeException(error)));
        co_return 2;
    }
    std::exception_ptr failure;
    try {
        co_await perform(command, *service, context);
        co_return 0;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        std::rethrow_exception(failure);
    } catch (const ToolsError& error) {
        context.standardError(failureLine(error.message()));
        co_return error.exitCode();
    } catch (...) {
        context.standardError(failureLine(describeException(std::current_exception())));
        co_return 1;
    }
}

std::int32_t CLIRunner::runToCompletion(std::vector<std::string> arguments, CLIContext context) {
    asio::io_context io;
    // Waits on standard input and on transfers do not count as work of the context.
    auto keepAlive = asio::make_work_guard(io);
    std::int32_t status = 1;
    asio::co_spawn(io, run(std::move(arguments), std::move(context)),
                   [&status, &keepAlive](std::exception_ptr error, std::int32_t result) {
                       status = error ? 1 : result;
                       keepAlive.reset();
                   });
    io.run();
    return status;
}

}  // namespace wendro
