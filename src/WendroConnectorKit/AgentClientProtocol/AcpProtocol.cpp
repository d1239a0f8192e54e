#include "WendroConnectorKit/AgentClientProtocol/AcpProtocol.hpp"

#include "WendroProtocol/InternetDateTime.hpp"

#include <algorithm>
#include <filesystem>

namespace wendro {

namespace AcpProtocol {

std::optional<std::int64_t> integerMember(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    return value ? value->intValue() : std::nullopt;
}

const std::string* stringMember(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    return value ? value->stringValue() : nullptr;
}

bool booleanMember(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    return value && value->boolValue().value_or(false);
}

namespace {

std::optional<std::string> optionalString(const JSONValue& object, std::string_view key) {
    if (const std::string* text = stringMember(object, key)) return *text;
    return std::nullopt;
}

// Present and not null.
bool isPresent(const JSONValue* value) { return value && !value->isNull(); }

}  // namespace

AcpCapabilities decodeCapabilities(const JSONValue& result) {
    AcpCapabilities capabilities;
    capabilities.protocolVersion = integerMember(result, "protocolVersion").value_or(0);
    if (const JSONValue* agent = result["agentCapabilities"]; isPresent(agent)) {
        capabilities.loadSession = booleanMember(*agent, "loadSession");
        if (const JSONValue* prompt = (*agent)["promptCapabilities"]) capabilities.images = booleanMember(*prompt, "image");
        capabilities.listSessions = isPresent(agent->valueAtPath({"sessionCapabilities", "list"}));
        capabilities.resumeSession = isPresent(agent->valueAtPath({"sessionCapabilities", "resume"}));
    }
    if (const JSONValue* methods = result["authMethods"]; methods && methods->arrayValue())
        capabilities.authMethodCount = static_cast<std::int64_t>(methods->arrayValue()->size());
    return capabilities;
}

ContentBlock decodeContentBlock(const JSONValue* block) {
    ContentBlock content;
    if (!block) return content;
    const std::string* type = stringMember(*block, "type");
    if (!type) return content;
    if (*type == "text") {
        if (const std::string* text = stringMember(*block, "text")) content.text = *text;
    } else if (*type == "image") {
        const std::string* data = stringMember(*block, "data");
        const std::string* mimeType = stringMember(*block, "mimeType");
        if (data && mimeType) content.images.push_back(AcpImage{*data, *mimeType});
    }
    return content;
}

std::optional<AcpToolCall> decodeToolCall(const JSONValue* object) {
    if (!object) return std::nullopt;
    const std::string* id = stringMember(*object, "toolCallId");
    if (!id || id->empty()) return std::nullopt;
    AcpToolCall call;
    call.toolCallId = *id;
    call.title = optionalString(*object, "title");
    call.kind = optionalString(*object, "kind");
    call.status = optionalString(*object, "status");
    if (const JSONValue* raw = (*object)["rawInput"]; isPresent(raw)) {
        if (const std::string* text = raw->stringValue()) {
            call.rawInput = *text;
        } else {
            try {
                call.rawInput = raw->serialized();
            } catch (const JSONValueEncodingError&) {
                // left absent
            }
        }
    }
    if (const JSONValue* content = (*object)["content"]; content && content->arrayValue()) {
        std::optional<std::string> joined;
        for (const JSONValue& item : *content->arrayValue()) {
            const std::string* piece = nullptr;
            if (const JSONValue* inner = item["content"]) piece = stringMember(*inner, "text");
            if (!piece) piece = stringMember(item, "text");
            if (!piece) continue;
            if (joined) {
                *joined += '\n';
                *joined += *piece;
            } else {
                joined = *piece;
            }
        }
        call.contentText = std::move(joined);
    }
    return call;
}

AcpSessionUpdate decodeSessionUpdate(const JSONValue& update) {
    const std::string* discriminator = stringMember(update, "sessionUpdate");
    const std::string kind = discriminator ? *discriminator : std::string();
    AcpSessionUpdate result;
    if (kind == "user_message_chunk" || kind == "agent_message_chunk") {
        ContentBlock block = decodeContentBlock(update["content"]);
        if (kind == "user_message_chunk")
            result.value = AcpSessionUpdate::UserMessage{std::move(block.text), std::move(block.images)};
        else result.value = AcpSessionUpdate::AgentMessage{std::move(block.text), std::move(block.images)};
    } else if (kind == "agent_thought_chunk") {
        result.value = AcpSessionUpdate::Thought{};
    } else if (kind == "tool_call" || kind == "tool_call_update") {
        auto call = decodeToolCall(&update);
        if (!call) result.value = AcpSessionUpdate::Other{kind};
        else if (kind == "tool_call") result.value = AcpSessionUpdate::ToolCall{std::move(*call)};
        else result.value = AcpSessionUpdate::ToolCallUpdate{std::move(*call)};
    } else if (kind == "session_info_update") {
        result.value = AcpSessionUpdate::SessionInfo{optionalString(update, "title")};
    } else {
        result.value = AcpSessionUpdate::Other{kind};
    }
    return result;
}

std::optional<AcpPermissionOption> decodePermissionOption(const JSONValue& option) {
    const std::string* id = stringMember(option, "optionId");
    const std::string* kind = stringMember(option, "kind");
    if (!id || !kind) return std::nullopt;
    const std::string* name = stringMember(option, "name");
    return AcpPermissionOption{*id, name ? *name : *id, *kind};
}

std::optional<AcpPermissionRequest> decodePermissionRequest(const JSONValue& params) {
    const std::string* sessionId = stringMember(params, "sessionId");
    if (!sessionId) return std::nullopt;
    auto call = decodeToolCall(params["toolCall"]);
    if (!call) return std::nullopt;
    AcpPermissionRequest request{*sessionId, std::move(*call), {}};
    if (const JSONValue* options = params["options"]; options && options->arrayValue()) {
        for (const JSONValue& element : *options->arrayValue())
            if (auto option = decodePermissionOption(element)) request.options.push_back(std::move(*option));
    }
    return request;
}

JSONValue encodePermissionOutcome(const AcpPermissionOutcome& outcome) {
    JSONValue::Object inner;
    if (outcome.kind == AcpPermissionOutcome::Kind::selected) {
        inner.emplace("outcome", JSONValue("selected"));
        inner.emplace("optionId", JSONValue(outcome.optionId));
    } else {
        inner.emplace("outcome", JSONValue("cancelled"));
    }
    JSONValue::Object result;
    result.emplace("outcome", JSONValue(std::move(inner)));
    return JSONValue(std::move(result));
}

std::optional<AcpSessionInfo> decodeSessionInfo(const JSONValue& entry) {
    const std::string* id = stringMember(entry, "sessionId");
    const std::string* cwd = stringMember(entry, "cwd");
    if (!id || id->empty() || !cwd) return std::nullopt;
    AcpSessionInfo info{*id, *cwd, optionalString(entry, "title"), std::nullopt};
    if (const std::string* updated = stringMember(entry, "updatedAt")) {
        if (auto withFraction = parseInternetDateTimeWithFraction(*updated)) info.updatedAt = *withFraction;
        else if (auto whole = parseInternetDateTime(*updated))
            info.updatedAt = std::chrono::time_point_cast<std::chrono::milliseconds>(*whole);
    }
    return info;
}

JSONValue encodeMcpServer(const AcpMcpServer& server) {
    JSONValue::Array args;
    for (const auto& arg : server.args) args.emplace_back(arg);
    JSONValue::Array env;
    for (const auto& [key, value] : server.env)  // std::map: ascending by key
        env.push_back(JSONValue::object({{"name", JSONValue(key)}, {"value", JSONValue(value)}}));
    return JSONValue::object({{"name", JSONValue(server.name)},
                              {"command", JSONValue(server.command)},
                              {"args", JSONValue(std::move(args))},
                              {"env", JSONValue(std::move(env))}});
}

std::optional<AcpHello> decodeHello(const JSONValue& params) {
    const std::string* id = stringMember(params, "id");
    const JSONValue* versionValue = params["version"];
    std::optional<std::int64_t> version = versionValue ? versionValue->intValue() : std::nullopt;
    if (!id || !version) return std::nullopt;
    AcpHello hello{*id, *version, integerMember(params, "pid"), {}};
    if (const JSONValue* capabilities = params["capabilities"]) {
        hello.capabilities.prompt = booleanMember(*capabilities, "prompt");
        hello.capabilities.cancel = booleanMember(*capabilities, "cancel");
        hello.capabilities.newSession = booleanMember(*capabilities, "newSession");
    }
    return hello;
}

namespace {
constexpr std::string_view checkFolderPrefix = "wendro-check-";

std::string temporaryFolder() {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    return error ? std::string("/tmp") : folder.string();
}
}  // namespace

std::string checkFolderPattern() {
    return (std::filesystem::path(temporaryFolder()) / (std::string(checkFolderPrefix) + "XXXXXX")).string();
}

bool isCheckFolder(std::string_view path) {
    const std::filesystem::path folder(path);
    const std::string name = folder.filename().string();
    if (!name.starts_with(checkFolderPrefix)) return false;
    const std::string parent = folder.parent_path().string();
    return parent == temporaryFolder() || parent == "/tmp";
}

bool isBusyElsewhere(const JSONRPCError& error) {
    if (error.code != JSONRPCError::internalError) return false;
    static constexpr std::string_view phrase = "already owned by an active write handle";
    std::string detail;
    if (error.data) {
        if (const std::string* details = stringMember(*error.data, "details")) detail = *details;
        else if (const std::string* text = error.data->stringValue()) detail = *text;
    }
    return detail.find(phrase) != std::string::npos || error.message.find(phrase) != std::string::npos;
}

}  // namespace AcpProtocol

AcpToolCall AcpToolCall::merged(const AcpToolCall& update) const {
    AcpToolCall result = *this;
    if (update.title) result.title = update.title;
    if (update.kind) result.kind = update.kind;
    if (update.status) result.status = update.status;
    if (update.rawInput) result.rawInput = update.rawInput;
    if (update.contentText) result.contentText = update.contentText;
    return result;
}

PendingRequest::Kind AcpToolCall::pendingKind() const {
    if (kind == "execute") return PendingRequest::Kind::command;
    if (kind == "edit" || kind == "delete" || kind == "move") return PendingRequest::Kind::fileChange;
    return PendingRequest::Kind::permission;
}

std::vector<AcpPermissionOption> AcpPermissionRequest::allowChoices() const {
    std::vector<AcpPermissionOption> choices;
    for (std::string_view kind : {"allow_once", "allow_always"}) {
        for (const auto& option : options) {
            if (option.kind != kind) continue;
            const bool seen = std::any_of(choices.begin(), choices.end(),
                                          [&](const AcpPermissionOption& kept) { return kept.name == option.name; });
            if (!seen) choices.push_back(option);
        }
    }
    return choices;
}

std::optional<PendingQuestion> AcpPermissionRequest::scopeQuestion() const {
    auto choices = allowChoices();
    if (choices.empty()) return std::nullopt;
    std::vector<PendingOption> labels;
    for (const auto& choice : choices) labels.push_back(PendingOption{choice.name, std::nullopt});
    return PendingQuestion{std::string(AcpProtocol::scopeQuestionId), "允许范围", std::nullopt, std::nullopt,
                           std::move(labels)};
}

std::optional<std::string> AcpPermissionRequest::defaultOptionId(Command::Approve::Decision decision) const {
    const bool allow = decision == Command::Approve::Decision::allow;
    for (std::string_view kind : allow ? std::array<std::string_view, 2>{"allow_once", "allow_always"}
                                       : std::array<std::string_view, 2>{"reject_once", "reject_always"}) {
        for (const auto& option : options)
            if (option.kind == kind) return option.optionId;
    }
    return std::nullopt;
}

std::optional<std::string> AcpPermissionRequest::optionId(
    Command::Approve::Decision decision, const std::optional<std::map<std::string, std::vector<std::string>>>& answers) const {
    if (decision == Command::Approve::Decision::allow && answers) {
        auto scope = answers->find(std::string(AcpProtocol::scopeQuestionId));
        if (scope != answers->end() && scope->second.size() == 1) {
            for (const auto& choice : allowChoices())
                if (choice.name == scope->second.front()) return choice.optionId;
        }
    }
    return defaultOptionId(decision);
}

AcpMcpServer AcpMcpServer::agentTools(const AgentToolsInjection& injection) {
    return AcpMcpServer{std::string(AgentToolsInjection::serverName),
                        injection.configuration.cliPath,
                        {std::string(AgentToolsInjection::mcpArgument)},
                        injection.environment()};
}

}  // namespace wendro
