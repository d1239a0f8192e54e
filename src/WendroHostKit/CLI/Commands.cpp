#include "WendroHostKit/CLI/Commands.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/AgentCommandLine.hpp"
#include "WendroConnectorKit/AgentContract/ConnectionCapabilities.hpp"
#include "WendroAgentCore/Orchestration/BuiltInConnectors.hpp"
#include "WendroHostKit/Admin/AdminSocket.hpp"
#include "WendroHostKit/CLI/CommandOptions.hpp"
#include "WendroHostKit/CLI/DaemonControl.hpp"
#include "WendroHostKit/CLI/HostCLI.hpp"
#include "WendroHostKit/CLI/ServiceInstaller.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sys/ioctl.h>
#include <unistd.h>

namespace wendro {

namespace {

// How long an answer may take before the command says what it waits for.
constexpr std::chrono::seconds slowAnswer{3};

void writeStream(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Every line the commands print may carry outside text (a relay's error body, a phone's name, a
// manifest's version): control characters never reach the terminal, line breaks stay.
std::string terminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        out += UnicodeText::printable(text.substr(at, end - at));
        if (end < text.size()) out += '\n';
        at = end + 1;
    }
    return out;
}

std::string trimmedLower(std::string_view text) { return UnicodeText::asciiLowercased(UnicodeText::trimmed(text)); }

}  // namespace

CommandIO CommandIO::standard() {
    CommandIO io;
    io.out = [](std::string_view text) { writeStream(stdout, text); };
    io.err = [](std::string_view text) { writeStream(stderr, text); };
    io.readLine = []() -> std::optional<std::string> {
        char* buffer = nullptr;
        std::size_t capacity = 0;
        const ssize_t length = ::getline(&buffer, &capacity, stdin);
        std::optional<std::string> line;
        if (length >= 0) {
            line.emplace(buffer, static_cast<std::size_t>(length));
            if (!line->empty() && line->back() == '\n') line->pop_back();
        }
        std::free(buffer);
        return line;
    };
    io.inputIsTerminal = [] { return ::isatty(STDIN_FILENO) == 1; };
    io.outputIsTerminal = [] { return ::isatty(STDOUT_FILENO) == 1; };
    io.outputColumns = []() -> std::size_t {
        struct winsize size {};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
        return size.ws_col;
    };
    return io;
}

std::vector<const AgentHooks*> Commands::agentHooks() {
    std::vector<const AgentHooks*> all;
    for (const AgentSlot& agent : builtInAgentSlots())
        if (const AgentHooks* hooks = agent.extension<AgentHooks>()) all.push_back(hooks);
    return all;
}

CommandLineSetup Commands::agentSetup() const {
    CommandLineSetup setup;
    setup.environment = environment;
    setup.home = paths.home;
    setup.dataFolder = paths.dataDirectory;
    setup.success = [this](std::string_view text) { printSuccess(text); };
    setup.warning = [this](std::string_view text) { printWarning(text); };
    setup.finds = [](const std::string& program) {
        return ServiceInstaller::runProcess("sh", {"-c", "command -v \"$1\"", "sh", program}).status == 0;
    };
    return setup;
}

std::string Commands::programPath() const { return executable.empty() ? HostCLI::executablePath() : executable; }

void Commands::printLine(std::string_view text) const { io.out(terminalText(text) + "\n"); }

void Commands::printSuccess(std::string_view text) const { io.out("✓ " + terminalText(text) + "\n"); }

void Commands::printWarning(std::string_view text) const { io.out("! " + terminalText(text) + "\n"); }

void Commands::printError(std::string_view message) const { io.err("wendro：" + terminalText(message) + "\n"); }

std::int32_t Commands::usageError(std::string_view wrong, std::string_view word, std::string_view usage) const {
    const CommandSpec* spec = findCommandSpec(word);
    printError(usageErrorText(wrong, !usage.empty() || !spec ? usage : spec->usage));
    return 2;
}

bool Commands::confirm(std::string_view prompt) const {
    if (!io.inputIsTerminal()) {
        printError(std::string(prompt) + " 不在终端里，加 --yes 确认");
        return false;
    }
    io.out(std::string(prompt) + " 输入 yes 确认：");
    const auto answer = io.readLine();
    return answer && trimmedLower(*answer) == "yes";
}

void Commands::printAgents(const std::vector<ConnectorStatus>& connectors, std::string_view noneDetected) const {
    bool anyAvailable = false;
    for (const auto& connector : connectors) anyAvailable = anyAvailable || connector.available;
    if (!anyAvailable) {
        printWarning(noneDetected.empty() ? "这台电脑上还没检测到 Agent（Claude Code、Codex 等）。装好后它们会自动出现。"
                                          : noneDetected);
        return;
    }
    printLine("Agent：");
    for (const auto& connector : connectors) {
        if (!connector.available && !connector.enabled) continue;
        // Hooks are missing: what the command line can do about them, not the phone.
        std::string summary = connector.summary;
        for (const AgentHooks* hooks : agentHooks()) {
            const auto& here = hooks->commandLine;
            if (here.missingSummary.empty() || !here.missingHere || !summary.starts_with(here.missingSummary)) continue;
            summary.replace(0, here.missingSummary.size(), here.missingHere(agentSetup()));
            break;
        }
        printLine("  " + std::string(connector.enabled ? "●" : "○") + " " + connector.name + " (" + connector.selector() +
                  ") — " + summary);
    }
}

AdminResponse Commands::requestShowingWait(const DaemonControl& control, const AdminRequest& request,
                                           std::string_view waitingFor, bool keepOutputForJSON) const {
    // A thread of its own, not a BlockingPool: the command line has no event loop to await on, and
    // the future's timed wait is what tells a slow answer; get() below joins it.
    auto answer = std::async(std::launch::async,
                             [&control, request] { return control.request(request, AdminClient::longRequestWait); });
    if (answer.wait_for(slowAnswer) == std::future_status::timeout) {
        std::string relay;
        try {
            const AdminResponse status = control.request(AdminRequest::make(AdminRequest::Kind::status), 3);
            if (status.status && !status.status->relayURL.empty()) relay = "（" + status.status->relayURL + "）";
        } catch (const AdminClient::Failure&) {
            // Said without the address then.
        }
        std::string line(waitingFor);
        if (const auto at = line.find("{relay}"); at != std::string::npos) line.replace(at, 7, relay);
        line += "…（最多等 " + std::to_string(static_cast<int>(AdminServer::longRequestLimit)) + " 秒，Ctrl-C 可以先离开）\n";
        keepOutputForJSON ? io.err(line) : io.out(line);
    }
    return answer.get();
}

void Commands::printJSONObject(const nlohmann::json& object) const {
    try {
        printLine(ProtocolJSON::encode(object));
    } catch (const std::exception&) {
        // Nothing printed for a value that cannot be written.
    }
}

}  // namespace wendro
