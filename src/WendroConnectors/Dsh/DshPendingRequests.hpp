#pragma once

// A DeepSeek Harness session waiting at the computer for a tool approval or for answers to
// questions, as the phone shows it, and the phone's answers turned back into what the web host
// takes.

#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectors/Dsh/DshLiveState.hpp"
#include "WendroConnectors/Dsh/DshWebClient.hpp"
#include "WendroConnectors/Dsh/DshWebFrames.hpp"

#include <optional>
#include <string>
#include <vector>

namespace wendro::DshPendingRequests {

inline constexpr std::size_t maxSummary = 200;
inline constexpr std::size_t maxDetail = 2'000;

// An approval (a shell command, or another tool) or questions; none for other requests and for
// questions of which none has text.
std::optional<DshPending> pendingRequest(const DshWaterfall& waterfall, const DshLiveState* live);
// bash…, pwsh…, shell, terminal, in any case.
bool isShellTool(const std::optional<std::string>& name);
// The "command" of a tool's JSON arguments; none when blank.
std::optional<std::string> shellCommand(const std::optional<std::string>& arguments);
std::optional<PendingQuestion> pendingQuestion(const DshQuestion& question);
// The first eight that have text; none when none has.
std::optional<std::vector<PendingQuestion>> pendingQuestions(const std::vector<DshQuestion>& questions);
std::string questionText(const PendingQuestion& question);
std::string questionsText(const std::vector<PendingQuestion>& questions);

// The phone's picks: option texts become selections, anything else the custom answer.
DshQuestionAnswer answer(const DshQuestion& question, const ApprovalAnswers& answers);
std::vector<DshQuestionAnswer> answers(const std::vector<DshQuestion>& questions, const ApprovalAnswers& answers);
std::vector<DshQuestionAnswer> declining(const std::vector<DshQuestion>& questions);
std::vector<DshQuestionAnswer> answering(const std::vector<DshQuestion>& questions, const std::string& text);

}  // namespace wendro::DshPendingRequests
