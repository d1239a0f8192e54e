#include "WendroConnectors/Dsh/DshPendingRequests.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"
#include "WendroConnectors/Dsh/DshTranscriptParser.hpp"

#include <algorithm>

namespace wendro::DshPendingRequests {
namespace {

std::string clipped(std::string_view text, std::size_t limit) { return SessionFormatting::clipped(text, limit); }

std::optional<std::string> oneLineOrNone(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string line = DshTranscriptParser::oneLine(*text);
    if (line.empty()) return std::nullopt;
    return line;
}

std::optional<DshPending> approvalRequest(const DshWaterfall& waterfall, const DshWaterfall::Approval& approval,
                                          const DshLiveState* live) {
    const DshToolCall* tool = nullptr;
    if (approval.callId && live) {
        if (const auto found = live->tools.find(*approval.callId); found != live->tools.end()) tool = &found->second;
    }
    const std::optional<std::string> name = approval.toolName ? approval.toolName
                                                              : (tool ? std::optional(tool->name) : std::nullopt);
    const auto reasonLine = oneLineOrNone(approval.reason);
    PendingRequest request;
    request.id = waterfall.eventId;
    const auto command = tool && isShellTool(name) ? shellCommand(tool->arguments) : std::nullopt;
    if (command) {
        request.kind = PendingRequest::Kind::command;
        request.summary = clipped("执行命令：" + DshTranscriptParser::oneLine(*command), maxSummary);
        if (approval.reason) request.detail = clipped(*approval.reason, maxDetail);
    } else {
        request.kind = PendingRequest::Kind::permission;
        request.summary = reasonLine ? clipped(*reasonLine, maxSummary)
                                     : clipped(name.value_or("工具") + " 请求授权", maxSummary);
        if (tool && tool->arguments) {
            request.detail = clipped(*tool->arguments, maxDetail);
        } else if (approval.reason) {
            request.detail = clipped(*approval.reason, maxDetail);
        }
    }
    return DshPending{TaskStatus::waitingApproval, std::move(request)};
}

std::vector<std::string> cleanValues(const ApprovalAnswers& answers, const std::string& id) {
    std::vector<std::string> values;
    const auto found = answers.find(id);
    if (found == answers.end()) return values;
    for (const auto& value : found->second) {
        const auto trimmedValue = UnicodeText::trimmed(value);
        if (!trimmedValue.empty()) values.emplace_back(trimmedValue);
    }
    return values;
}

}  // namespace

bool isShellTool(const std::optional<std::string>& name) {
    if (!name) return false;
    const std::string lower = UnicodeText::asciiLowercased(*name);
    return lower.starts_with("bash") || lower.starts_with("pwsh") || lower == "shell" || lower == "terminal";
}

std::optional<std::string> shellCommand(const std::optional<std::string>& arguments) {
    if (!arguments) return std::nullopt;
    const auto json = JSONValue::tryParse(*arguments);
    if (!json) return std::nullopt;
    const auto* command = (*json)["command"];
    if (command == nullptr || command->stringValue() == nullptr || UnicodeText::trimmed(*command->stringValue()).empty())
        return std::nullopt;
    return *command->stringValue();
}

std::optional<PendingQuestion> pendingQuestion(const DshQuestion& question) {
    std::string text;
    const std::string detail = question.detail.value_or("");
    for (const std::string_view part : {std::string_view(question.question), std::string_view(detail)}) {
        const auto trimmedPart = UnicodeText::trimmed(part);
        if (trimmedPart.empty()) continue;
        if (!text.empty()) text += '\n';
        text += trimmedPart;
    }
    if (text.empty()) return std::nullopt;
    std::optional<std::string> header;
    if (question.header && !UnicodeText::trimmed(*question.header).empty()) header = question.header;
    std::vector<PendingOption> options;
    for (std::size_t i = 0; i < question.options.size() && i < PendingQuestion::maxOptions; ++i)
        options.push_back(PendingOption{question.options[i], std::nullopt});
    return PendingQuestion::make(question.id, clipped(text, maxDetail), std::move(header), question.multiSelect,
                                 std::move(options));
}

std::optional<std::vector<PendingQuestion>> pendingQuestions(const std::vector<DshQuestion>& questions) {
    std::vector<PendingQuestion> pending;
    for (std::size_t i = 0; i < questions.size() && i < PendingRequest::maxQuestions; ++i) {
        if (auto made = pendingQuestion(questions[i])) pending.push_back(std::move(*made));
    }
    if (pending.empty()) return std::nullopt;
    return pending;
}

std::string questionText(const PendingQuestion& question) {
    std::string text = question.question;
    if (question.isMultiSelect()) text += "（可多选）";
    for (std::size_t i = 0; i < question.options.size(); ++i)
        text += "\n" + std::to_string(i + 1) + ". " + question.options[i].label;
    return text;
}

std::string questionsText(const std::vector<PendingQuestion>& questions) {
    std::string text;
    for (const auto& question : questions) {
        if (!text.empty()) text += "\n\n";
        text += questionText(question);
    }
    return clipped(text, maxDetail);
}

std::optional<DshPending> pendingRequest(const DshWaterfall& waterfall, const DshLiveState* live) {
    if (const auto* approval = std::get_if<DshWaterfall::Approval>(&waterfall.request))
        return approvalRequest(waterfall, *approval, live);
    const auto* asked = std::get_if<DshWaterfall::Questions>(&waterfall.request);
    if (asked == nullptr) return std::nullopt;
    auto pending = pendingQuestions(asked->questions);
    if (!pending) return std::nullopt;
    const PendingQuestion& first = pending->front();
    std::string summary = first.header ? DshTranscriptParser::oneLine(*first.header)
                                       : DshTranscriptParser::oneLine(first.question);
    if (summary.empty()) summary = "DeepSeek Harness 在等你回答";
    PendingRequest request;
    request.id = waterfall.eventId;
    request.kind = PendingRequest::Kind::input;
    request.summary = clipped(summary, maxSummary);
    request.question = questionsText(*pending);
    request.questions = std::move(*pending);
    return DshPending{TaskStatus::waitingInput, std::move(request)};
}

DshQuestionAnswer answer(const DshQuestion& question, const ApprovalAnswers& answers) {
    std::vector<std::string> selected;
    std::vector<std::string> others;
    for (auto& value : cleanValues(answers, question.id)) {
        if (std::find(question.options.begin(), question.options.end(), value) != question.options.end()) {
            selected.push_back(std::move(value));
        } else {
            others.push_back(std::move(value));
        }
    }
    std::optional<std::string> custom;
    for (const auto& other : others) custom = custom ? *custom + ", " + other : other;
    if (question.multiSelect) return DshQuestionAnswer{question.id, std::move(selected), std::move(custom)};
    if (custom) return DshQuestionAnswer{question.id, {}, std::move(custom)};
    if (selected.size() > 1) selected.resize(1);
    return DshQuestionAnswer{question.id, std::move(selected), std::nullopt};
}

std::vector<DshQuestionAnswer> answers(const std::vector<DshQuestion>& questions, const ApprovalAnswers& picks) {
    std::vector<DshQuestionAnswer> out;
    for (const auto& question : questions) out.push_back(answer(question, picks));
    return out;
}

std::vector<DshQuestionAnswer> declining(const std::vector<DshQuestion>& questions) {
    std::vector<DshQuestionAnswer> out;
    for (const auto& question : questions) out.push_back(DshQuestionAnswer{question.id, {}, std::nullopt});
    return out;
}

std::vector<DshQuestionAnswer> answering(const std::vector<DshQuestion>& questions, const std::string& text) {
    std::vector<DshQuestionAnswer> out;
    for (const auto& question : questions) out.push_back(DshQuestionAnswer{question.id, {}, text});
    return out;
}

}  // namespace wendro::DshPendingRequests
