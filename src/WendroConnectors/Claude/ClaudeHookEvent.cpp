#include "WendroConnectors/Claude/ClaudeHookEvent.hpp"

#include "WendroConnectors/Claude/ClaudeText.hpp"

#include <charconv>

namespace wendro {

namespace {

constexpr std::array<std::string_view, 7> kindNames = {"SessionStart", "UserPromptSubmit", "PermissionRequest", "Notification",
                                                       "Stop",         "StopFailure",      "SessionEnd"};

// Every element an object.
const JSONValue::Array* arrayOfObjects(const JSONValue* value) {
    const JSONValue::Array* array = value ? value->arrayValue() : nullptr;
    if (!array) return nullptr;
    for (const auto& element : *array)
        if (!element.objectValue()) return nullptr;
    return array;
}

std::optional<std::string> serialized(const JSONValue& value) {
    try {
        return value.serialized();
    } catch (const JSONValueEncodingError&) {
        return std::nullopt;
    }
}

// A decimal integer with an optional sign and nothing else.
std::optional<long long> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace

std::string_view ClaudeHookEvent::rawValue(Kind kind) { return kindNames[static_cast<std::size_t>(kind)]; }

std::optional<ClaudeHookEvent::Kind> ClaudeHookEvent::kindFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kindNames.size(); ++i)
        if (kindNames[i] == text) return static_cast<Kind>(i);
    return std::nullopt;
}

std::optional<std::string> ClaudeHookEvent::summarizeToolInput(const JSONValue* input) {
    if (!input) return std::nullopt;
    if (input->objectValue()) {
        if (auto text = ClaudeText::firstText(*input, {"command", "file_path", "path", "pattern", "url"})) return text;
        return serialized(*input);
    }
    if (const std::string* text = input->stringValue(); text && !text->empty()) return *text;
    return std::nullopt;
}

std::optional<ClaudeHookEvent> parseClaudeHookEventBody(std::string_view body) {
    auto payload = JSONValue::tryParse(body);
    if (!payload || !payload->objectValue()) return std::nullopt;
    return parseClaudeHookEvent(*payload);
}

std::optional<ClaudeHookEvent> parseClaudeHookEvent(const JSONValue& payload) {
    if (!payload.objectValue()) return std::nullopt;
    auto name = ClaudeText::firstText(payload, {"hook_event_name", "hookEventName"});
    auto kind = name ? ClaudeHookEvent::kindFromRawValue(*name) : std::nullopt;
    if (!kind) return std::nullopt;
    ClaudeHookEvent event;
    event.kind = *kind;
    event.sessionID = ClaudeText::firstText(payload, {"session_id", "sessionId"}).value_or("");
    event.cwd = ClaudeText::firstText(payload, {"cwd", "workspace_dir"}).value_or("");
    event.transcriptPath = ClaudeText::firstText(payload, {"transcript_path", "transcriptPath"});
    event.prompt = ClaudeText::firstText(payload, {"prompt", "user_prompt", "userPrompt"});
    event.toolName = ClaudeText::firstText(payload, {"tool_name", "toolName"});
    event.toolUseID = ClaudeText::firstText(payload, {"tool_use_id", "toolUseId"});
    event.notificationType = ClaudeText::firstText(payload, {"notification_type", "notificationType"});
    event.message = ClaudeText::firstText(payload, {"message"});
    event.lastAssistantMessage = ClaudeText::firstText(payload, {"last_assistant_message", "lastAssistantMessage"});
    event.error = ClaudeText::firstText(payload, {"error"});
    event.errorDetails = ClaudeText::firstText(payload, {"error_details", "errorDetails"});
    // A present tool_input wins even when it is null.
    const JSONValue* input = payload["tool_input"];
    if (!input) input = payload["toolInput"];
    event.toolInput = ClaudeHookEvent::summarizeToolInput(input);
    if (event.kind == ClaudeHookEvent::Kind::permissionRequest)
        event.askedQuestions = ClaudeAskedQuestions::parse(event.toolName, input);
    return event;
}

std::optional<ClaudeAskedQuestions> ClaudeAskedQuestions::parse(const std::optional<std::string>& toolName,
                                                                const JSONValue* input) {
    if (!toolName || *toolName != "AskUserQuestion" || !input || !input->objectValue()) return std::nullopt;
    const JSONValue::Array* entries = arrayOfObjects((*input)["questions"]);
    if (!entries) return std::nullopt;
    auto raw = serialized(*input);
    if (!raw) return std::nullopt;
    ClaudeAskedQuestions asked;
    asked.rawInput = std::move(*raw);
    for (std::size_t i = 0; i < entries->size() && i < maxQuestions; ++i) {
        const JSONValue& entry = (*entries)[i];
        const std::string* question = ClaudeText::string(entry, "question");
        if (entry.objectValue()->empty() || !question || UnicodeText::trimmed(*question).empty()) continue;
        std::vector<PendingOption> options;
        if (const JSONValue::Array* list = arrayOfObjects(entry["options"])) {
            for (std::size_t o = 0; o < list->size() && o < maxOptions; ++o) {
                const JSONValue& option = (*list)[o];
                const std::string* label = ClaudeText::string(option, "label");
                if (!label || label->empty()) continue;
                PendingOption taken{*label, std::nullopt};
                if (const std::string* description = ClaudeText::string(option, "description");
                    description && !UnicodeText::trimmed(*description).empty())
                    taken.description = *description;
                options.push_back(std::move(taken));
            }
        }
        std::optional<std::string> header;
        if (const std::string* text = ClaudeText::string(entry, "header"); text && !UnicodeText::trimmed(*text).empty())
            header = *text;
        asked.questions.push_back(PendingQuestion::make(std::to_string(asked.questions.size()),
                                                        ClaudeText::prefix(*question, questionTextLimit), std::move(header),
                                                        ClaudeText::isTrue(entry, "multiSelect"), std::move(options)));
        asked.texts.push_back(*question);
    }
    if (asked.questions.empty()) return std::nullopt;
    return asked;
}

std::string ClaudeAskedQuestions::summary() const {
    const PendingQuestion& first = questions.front();
    const std::string& text = first.header ? *first.header : first.question;
    for (std::string_view piece : ClaudeText::splitLines(text))
        if (!piece.empty()) return ClaudeText::prefix(piece, summaryLimit);
    return "Claude 在提问";
}

std::string ClaudeAskedQuestions::questionText() const {
    std::string text;
    for (const PendingQuestion& question : questions) {
        if (!text.empty()) text += "\n\n";
        text += question.question;
        if (question.isMultiSelect()) text += "（可多选）";
        int number = 0;
        for (const PendingOption& option : question.options) {
            text += "\n" + std::to_string(++number) + ". " + option.label;
            if (option.description) text += " — " + *option.description;
        }
    }
    return ClaudeText::prefix(text, questionTextLimit);
}

std::map<std::string, std::string> ClaudeAskedQuestions::sameAnswerForAll(const std::string& answer) const {
    std::map<std::string, std::string> answers;
    for (const std::string& text : texts) answers.emplace(text, answer);
    return answers;
}

std::map<std::string, std::string> ClaudeAskedQuestions::answersFromPhone(
    const std::map<std::string, std::vector<std::string>>& answers) const {
    std::map<std::string, std::string> result;
    for (const auto& [key, values] : answers) {
        auto index = decimal(key);
        if (!index || *index < 0 || *index >= static_cast<long long>(texts.size())) continue;
        std::string joined;
        for (const std::string& value : values) {
            std::string_view kept = UnicodeText::trimmed(value);
            if (kept.empty()) continue;
            if (!joined.empty()) joined += ", ";
            joined += kept;
        }
        if (!joined.empty()) result[texts[static_cast<std::size_t>(*index)]] = std::move(joined);
    }
    return result;
}

std::string ClaudeAskedQuestions::inputWithAnswers(const std::map<std::string, std::string>& answers) const {
    JSONValue::Object input;
    if (auto parsed = JSONValue::tryParse(rawInput); parsed && parsed->objectValue()) input = *parsed->objectValue();
    JSONValue::Object written;
    for (const auto& [question, answer] : answers) written.emplace(question, answer);
    input.insert_or_assign("answers", JSONValue(std::move(written)));
    return serialized(JSONValue(std::move(input))).value_or(rawInput);
}

std::string ClaudeHookOutput::permissionDecision(const ClaudePermissionDecision& decision) {
    JSONValue::Object inner;
    if (decision.behavior == ClaudePermissionDecision::Behavior::deny) {
        inner.emplace("behavior", "deny");
        inner.emplace("message", decision.message);
    } else {
        inner.emplace("behavior", "allow");
        if (decision.updatedInput) {
            auto parsed = JSONValue::tryParse(*decision.updatedInput);
            inner.emplace("updatedInput", parsed && parsed->objectValue() ? *parsed : JSONValue(JSONValue::Object{}));
        }
    }
    JSONValue body = JSONValue::object({{"hookSpecificOutput", JSONValue::object({{"decision", JSONValue(std::move(inner))},
                                                                                  {"hookEventName", "PermissionRequest"}})}});
    return serialized(body).value_or("");
}

}  // namespace wendro
