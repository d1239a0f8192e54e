#pragma once

// The answers this side sends to the app-server's approval, permission, question and elicitation
// requests. Free functions, so that the client can decline a request it has to drop as well as
// the connector can answer one.

#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct CodexServerRequest;

enum class CodexApprovalDecision { accept, acceptForSession, decline, cancel };

inline constexpr std::array<CodexApprovalDecision, 4> allCodexApprovalDecisions = {
    CodexApprovalDecision::accept, CodexApprovalDecision::acceptForSession, CodexApprovalDecision::decline,
    CodexApprovalDecision::cancel};

std::string_view rawValue(CodexApprovalDecision decision);
std::optional<CodexApprovalDecision> codexApprovalDecision(std::string_view text);
bool isApproval(CodexApprovalDecision decision);
// "session" for acceptForSession, else "turn".
std::string_view scope(CodexApprovalDecision decision);

// The reply to a server request by its kind; none for a kind this side does not know.
std::optional<JSONValue> replyPayload(const CodexServerRequest& request, CodexApprovalDecision decision);
// The "network" and "fileSystem" members of the requested permissions, where present and not null.
JSONValue grantedPermissions(const JSONValue* requested);
// replyPayload with decline; for an MCP elicitation the declining action; else none.
std::optional<JSONValue> declinePayload(const CodexServerRequest& request);
// {"answers": {<question id>: {"answers": [...]}}} for the asked questions the phone answered with
// at least one non-blank text; none when nothing remains.
std::optional<JSONValue> userInputAnswers(const std::map<std::string, std::vector<std::string>>& answers,
                                          const CodexServerRequest& request);
// The lines describing requested permissions: network access and the file-system paths.
std::string permissionSummary(const JSONValue* requested);

}  // namespace wendro
