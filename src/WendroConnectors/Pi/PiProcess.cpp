#include "WendroConnectors/Pi/PiProcess.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectors/Pi/PiSessionFile.hpp"

namespace wendro {

// --- the command line ---

std::vector<std::string> piArguments(const std::optional<std::string>& sessionFile,
                                     const std::optional<AgentToolsInjection>& injection) {
    std::vector<std::string> arguments{"--mode", "json"};
    if (sessionFile) arguments.insert(arguments.end(), {"--session", *sessionFile});
    if (injection) arguments.insert(arguments.end(), {"--append-system-prompt", injection->cliInstructions()});
    return arguments;
}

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
        lines_.feed(chunk, [&](std::string_view line) { lines.emplace_back(line); });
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

void PiJSONStreamReader::finish(std::optional<std::int32_t> exitStatus, std::optional<std::string> errorOutput) {
    if (exitStatus) {
        std::string rest;
        {
            std::lock_guard guard(lock_);
            rest = lines_.takeRest();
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
        result.errorOutput = std::move(errorOutput);
        result.failed = (exitStatus && *exitStatus != 0) || lastStopReason_ == "error";
        result.aborted = lastStopReason_ == "aborted";
        callback = finishedCallback_;
    }
    if (callback) callback(result);
}

}  // namespace wendro
