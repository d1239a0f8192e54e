#include "WendroConnectors/Dsh/DshToolsContext.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentToolsInstructions.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <filesystem>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {
namespace {

void removeFolder(const std::string& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Keeps exactly one line in the pipe: a reader that took it finds a new one within `refill`.
asio::awaitable<void> keepFilled(UniqueFd writeEnd, UniqueFd readEnd, std::string folder, std::string line,
                                 std::shared_ptr<DoneSignal> finished, Clock* clock) {
    try {
        for (;;) {
            int waiting = 0;
            if (::ioctl(readEnd.get(), FIONREAD, &waiting) == 0 && waiting == 0) {
                [[maybe_unused]] const ssize_t written = ::write(writeEnd.get(), line.data(), line.size());
            }
            co_await clock->sleepFor(DshToolsContext::refill);
        }
    } catch (...) {
    }
    writeEnd.reset();
    readEnd.reset();
    removeFolder(folder);
    finished->finish();
}

}  // namespace

std::shared_ptr<DshToolsContext> DshToolsContext::make(boost::asio::any_io_executor executor,
                                                       AgentToolsConfiguration configuration, std::string token, Clock& clock) {
    std::string folder = (std::filesystem::temp_directory_path() / "wendro-dsh-tools-XXXXXX").string();
    // mkdtemp, not PlatformPath's private-folder helper: in the shared temporary folder only a fresh
    // name of our own (made 0700 in one step) is safe to trust.
    if (::mkdtemp(folder.data()) == nullptr) throw ConnectorError("无法创建 DeepSeek Harness 工具上下文");
    const std::string path = folder + "/context";
    if (::mkfifo(path.c_str(), 0600) != 0) {
        removeFolder(folder);
        throw ConnectorError("无法创建 DeepSeek Harness 工具管道");
    }
    // The read end first: opening the write end of a FIFO without a reader fails.
    UniqueFd readEnd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!readEnd) {
        removeFolder(folder);
        throw ConnectorError("无法打开 DeepSeek Harness 工具管道");
    }
    UniqueFd writeEnd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!writeEnd) {
        readEnd.reset();
        removeFolder(folder);
        throw ConnectorError("无法打开 DeepSeek Harness 工具管道");
    }
    JSONValue::Object environment;
    for (auto& [name, value] : AgentToolsInjection{configuration, token}.environment())
        environment.emplace(name, JSONValue(value));
    const std::string line = JSONValue(std::move(environment)).serialized() + "\n";
    const long pipeBuffer = ::fpathconf(writeEnd.get(), _PC_PIPE_BUF);
    if (pipeBuffer <= 0 || line.size() > static_cast<std::size_t>(pipeBuffer)) {
        writeEnd.reset();
        readEnd.reset();
        removeFolder(folder);
        throw ConnectorError("DeepSeek Harness 工具上下文过长");
    }
    std::shared_ptr<DshToolsContext> context(new DshToolsContext(path, std::move(configuration), std::move(token)));
    context->worker_ = spawnTask(executor, "dsh.toolsContext",
                                 keepFilled(std::move(writeEnd), std::move(readEnd), folder, line, context->finished_, &clock));
    return context;
}

DshToolsContext::~DshToolsContext() { worker_.cancel(); }

boost::asio::awaitable<void> DshToolsContext::close() {
    worker_.cancel();
    auto finished = finished_;
    co_await finished->wait();
}

std::string DshToolsContext::shellQuoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string DshToolsContext::decorate(std::string_view prompt) const {
    const std::string command = "WENDRO_CONTEXT_PIPE=" + shellQuoted(path_) + " " + shellQuoted(configuration_.cliPath);
    return std::string(prompt) + "\n\n<wendro-cli-context>\n" +
           AgentToolsInstructions::text(command, false, configuration_.offer) + "\n" +
           "Use that full command prefix for every Wendro CLI invocation. The task credentials are supplied by the pipe; "
           "do not read, print or copy them.\n" +
           "</wendro-cli-context>";
}

}  // namespace wendro
