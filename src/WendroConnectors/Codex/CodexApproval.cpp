#include "WendroConnectors/Codex/CodexApproval.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectors/Codex/CodexAppServerEvent.hpp"

#include <set>

namespace wendro {

namespace {

const JSONValue* presentMember(const JSONValue* object, std::string_view key) {
    if (!object) return nullptr;
    const JSONValue* value = (*object)[key];
    return value && !value->isNull() ? value : nullptr;
}

}  // namespace

std::string_view rawValue(CodexApprovalDecision decision) {
    switch (decision) {
    case CodexApprovalDecision::accept: return "accept";
    case CodexApprovalDecision::acceptForSession: return "acceptForSession";
    case CodexApprovalDecision::decline: return "decline";
    case CodexApprovalDecision::cancel: return "cancel";
    }
    return "decline";
}

std::optional<CodexApprovalDecision> codexApprovalDecision(std::string_view text) {
    for (auto decision : allCodexApprovalDecisions) {
        if (rawValue(decision) == text) return decision;
    }
    return std::nullopt;
}

bool isApproval(CodexApprovalDecision decision) {
    return decision == CodexApprovalDecision::accept || decision == CodexApprovalDecision::acceptForSession;
}

std::string_view scope(CodexApprovalDecision decision) {
    return decision == CodexApprovalDecision::acceptForSession ? "session" : "turn";
}

JSONValue grantedPermissions(const JSONValue* requested) {
    JSONValue::Object granted;
    for (std::string_view key : {"network", "fileSystem"}) {
        if (const JSONValue* value = presentMember(requested, key)) granted.emplace(std::string(key), *value);
    }
    return JSONValue(std::move(granted));
}

std::optional<JSONValue> replyPayload(const CodexServerRequest& request, CodexApprovalDecision decision) {
    using C = CodexServerRequest::Kind::Case;
    switch (request.kind.value) {
    case C::commandExecution:
    case C::fileChange: return JSONValue::object({{"decision", rawValue(decision)}});
    case C::permissions: {
        JSONValue permissions = isApproval(decision) ? grantedPermissions(request.params["permissions"])
                                                     : JSONValue(JSONValue::Object{});
        return JSONValue::object({{"permissions", std::move(permissions)}, {"scope", scope(decision)}});
    }
    case C::userInput: return JSONValue::object({{"answers", JSONValue::Object{}}});
    case C::other: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<JSONValue> declinePayload(const CodexServerRequest& request) {
    if (auto reply = replyPayload(request, CodexApprovalDecision::decline)) return reply;
    if (request.method == "mcpServer/elicitation/request") {
        return JSONValue::object({{"action", "decline"}, {"content", nullptr}, {"_meta", nullptr}});
    }
    return std::nullopt;
}

std::optional<JSONValue> userInputAnswers(const std::map<std::string, std::vector<std::string>>& answers,
                                          const CodexServerRequest& request) {
    std::set<std::string, std::less<>> asked;
    if (const JSONValue* questions = request.params["questions"]; questions && questions->arrayValue()) {
        for (const JSONValue& question : *questions->arrayValue()) {
            if (const JSONValue* id = question["id"]; id && id->stringValue()) asked.insert(*id->stringValue());
        }
    }
    JSONValue::Object result;
    for (const auto& [id, values] : answers) {
        if (!asked.contains(id)) continue;
        JSONValue::Array kept;
        for (const auto& value : values) {
            std::string_view trimmed = UnicodeText::trimmed(value);
            if (!trimmed.empty()) kept.emplace_back(trimmed);
        }
        if (!kept.empty()) result.emplace(id, JSONValue::object({{"answers", JSONValue(std::move(kept))}}));
    }
    if (result.empty()) return std::nullopt;
    return JSONValue::object({{"answers", JSONValue(std::move(result))}});
}

std::string permissionSummary(const JSONValue* requested) {
    std::vector<std::string> lines;
    if (const JSONValue* network = presentMember(requested, "network")) {
        const JSONValue* enabled = (*network)["enabled"];
        lines.emplace_back(enabled && enabled->boolValue() == true ? "网络访问" : "网络策略调整");
    }
    if (const JSONValue* fileSystem = presentMember(requested, "fileSystem")) {
        for (auto [label, key] : {std::pair<std::string_view, std::string_view>{"读取", "read"}, {"写入", "write"}}) {
            const JSONValue* paths = (*fileSystem)[key];
            if (!paths || !paths->arrayValue()) continue;
            std::string line;
            for (const JSONValue& path : *paths->arrayValue()) {
                if (!path.stringValue()) continue;
                line += line.empty() ? std::string(label) + "：" : "、";
                line += *path.stringValue();
            }
            if (!line.empty()) lines.push_back(std::move(line));
        }
    }
    std::string summary;
    for (const auto& line : lines) {
        if (!summary.empty()) summary += '\n';
        summary += line;
    }
    return summary;
}

}  // namespace wendro
