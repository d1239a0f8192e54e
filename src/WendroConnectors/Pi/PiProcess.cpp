#include "WendroConnectors/Pi/PiProcess.hpp"

#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Platform/PollingReadability.hpp"
#include "WendroConnectorKit/Platform/ProcessExitWatch.hpp"
#include "WendroConnectors/Pi/PiSessionFile.hpp"
#include "WendroProtocol/UnicodeText.hpp"

#include <boost/asio/steady_timer.hpp>

#include <csignal>

namespace wendro {

namespace asio = boost::asio;

// --- the command line ---

std::vector<std::string> piArguments(std::string_view prompt, const std::optional<std::string>& sessionFile,
                                     const std::optional<AgentToolsInjection>& injection) {
    std::vector<std::string> arguments{"--mode", "json"};
    if (sessionFile) arguments.insert(arguments.end(), {"--session", *sessionFile});
    if (injection) arguments.insert(arguments.end(), {"--append-system-prompt", injection->cliInstructions()});
    const bool guarded = prompt.starts_with('-') || prompt.starts_with('@');
    arguments.push_back((guarded ? " " : "") + std::string(prompt));
    return arguments;
}

// --- the child ---

std::shared_ptr<PiProcessHandle> PiSubprocessLauncher::launch(const PiLaunchRequest& request, Output output, Exit exit) {
    return PiSubprocess::start(executor_, request, std::move(output), std::move(exit));
}

std::shared_ptr<PiSubprocess> PiSubprocess::start(const asio::any_io_executor& executor, const PiLaunchRequest& request,
                                                  PiProcessLauncher::Output output, PiProcessLauncher::Exit exit) {
    SpawnOptions options;
    options.executable = request.executable;
    options.arguments = request.arguments;
    options.environment = request.environment;
    options.workingDirectory = request.workingDirectory;
    options.stdinMode = ChildStdio::null();
    options.stdoutMode = ChildStdio::pipe();
    options.stderrMode = ChildStdio::null();
    std::shared_ptr<PiSubprocess> process(new PiSubprocess());
    process->child_ = PlatformProcess::spawn(options);
    process->pid_ = process->child_.pid();
    process->onExit_ = std::move(exit);
    process->executor_ = executor;
    process->output_ = FileHandle::adopt(process->child_.stdoutPipe.release());
    std::weak_ptr<PiSubprocess> weak = process;
    process->output_->setPollingReadabilityHandler([weak, output = std::move(output)](FileHandle& handle) {
        std::string chunk = handle.readAvailable();
        if (!chunk.empty()) {
            output(chunk);
            return;
        }
        handle.clearPollingReadabilityHandler();
        if (auto self = weak.lock()) self->outputEnded();
    });
    watchProcessExit(executor, process->pid_, [process] { process->exited(); });
    return process;
}

PiSubprocess::~PiSubprocess() {
    if (output_) output_->clearPollingReadabilityHandler();
}

void PiSubprocess::exited() {
    {
        std::lock_guard guard(lock_);
        const ProcessExit exit = child_.wait();
        exitStatus_ = exit.exited ? exit.code : (exit.code == 0 ? 1 : exit.code);
    }
    reportExitIfDone();
    // The process is kept by the timer until the grace has passed.
    auto timer = std::make_shared<asio::steady_timer>(executor_, endOfOutputGrace);
    timer->async_wait([timer, self = shared_from_this()](const boost::system::error_code&) {
        self->output_->clearPollingReadabilityHandler();
        self->outputEnded();
    });
}

void PiSubprocess::outputEnded() {
    {
        std::lock_guard guard(lock_);
        reachedEOF_ = true;
    }
    reportExitIfDone();
}

void PiSubprocess::reportExitIfDone() {
    std::int32_t status = 0;
    {
        std::lock_guard guard(lock_);
        if (reported_ || !reachedEOF_ || !exitStatus_) return;
        reported_ = true;
        status = *exitStatus_;
    }
    if (onExit_) onExit_(status);
}

void PiSubprocess::signalGroup(int signal) {
    std::lock_guard guard(lock_);
    // Once reaped, the id may belong to someone else.
    if (!exitStatus_) child_.signalGroup(signal);
}

void PiSubprocess::interrupt() { signalGroup(SIGINT); }
void PiSubprocess::terminate() { signalGroup(SIGTERM); }

// --- the events ---

void PiJSONStreamReader::setCallbacks(std::function<void(const std::string&)> sessionID,
                                      std::function<void(const Result&)> finished) {
    std::lock_guard guard(lock_);
    sessionIDCallback_ = std::move(sessionID);
    finishedCallback_ = std::move(finished);
}

void PiJSONStreamReader::feed(std::string_view chunk) {
    std::vector<std::string> lines;
    {
        std::lock_guard guard(lock_);
        buffer_.append(chunk);
        std::size_t start = 0;
        for (std::size_t newline; (newline = buffer_.find('\n', start)) != std::string::npos; start = newline + 1)
            lines.emplace_back(buffer_, start, newline - start);
        buffer_.erase(0, start);
        if (buffer_.size() > maxLineBytes) buffer_.clear();
    }
    for (const std::string& line : lines) parseLine(line);
}

void PiJSONStreamReader::parseLine(std::string_view line) {
    auto value = JSONValue::tryParse(line);
    if (!value || !value->objectValue()) return;
    const JSONValue* typeValue = (*value)["type"];
    const std::string* type = typeValue ? typeValue->stringValue() : nullptr;
    if (!type) return;
    if (*type == "session") {
        const JSONValue* idValue = (*value)["id"];
        const std::string* id = idValue ? idValue->stringValue() : nullptr;
        if (!id || id->empty()) return;
        std::function<void(const std::string&)> callback;
        {
            std::lock_guard guard(lock_);
            if (sessionID_) return;
            sessionID_ = *id;
            callback = sessionIDCallback_;
        }
        if (callback) callback(*id);
    } else if (*type == "message_end") {
        const JSONValue* object = (*value)["message"];
        if (!object || !object->objectValue()) return;
        auto message = PiMessage::parse(*object);
        if (!message || message->role != PiMessage::Role::assistant) return;
        const JSONValue* errorValue = (*object)["errorMessage"];
        const std::string* error = errorValue ? errorValue->stringValue() : nullptr;
        std::lock_guard guard(lock_);
        lastStopReason_ = message->stopReason;
        if (!UnicodeText::trimmed(message->text).empty()) lastText_ = message->text;
        if (error && !error->empty()) errorMessage_ = *error;
    } else if (*type == "agent_settled") {
        finish(std::nullopt);
    }
}

void PiJSONStreamReader::finish(std::optional<std::int32_t> exitStatus) {
    if (exitStatus) {
        std::string rest;
        {
            std::lock_guard guard(lock_);
            rest.swap(buffer_);
        }
        if (!rest.empty()) parseLine(rest);
    }
    Result result;
    std::function<void(const Result&)> callback;
    {
        std::lock_guard guard(lock_);
        if (finished_) return;
        finished_ = true;
        result.sessionID = sessionID_;
        result.lastText = lastText_;
        result.errorMessage = errorMessage_;
        result.failed = (exitStatus && *exitStatus != 0) || lastStopReason_ == "error";
        result.aborted = lastStopReason_ == "aborted";
        callback = finishedCallback_;
    }
    if (callback) callback(result);
}

}  // namespace wendro
