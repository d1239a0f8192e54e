#include "WendroConnectors/Dsh/DshWebFrames.hpp"

namespace wendro {

namespace {

std::optional<std::string> textOf(const JSONValue* value) {
    if (!value || !value->stringValue()) return std::nullopt;
    return *value->stringValue();
}

std::optional<std::string> textMember(const JSONValue& object, std::string_view key) { return textOf(object[key]); }

std::string typeOf(const JSONValue& frame) { return textMember(frame, "type").value_or(""); }

}  // namespace

DshSessionEmit DshSessionEmit::decode(std::string_view event, const JSONValue::Array& args) {
    const std::optional<std::string> first = args.empty() ? std::nullopt : textOf(&args[0]);
    const JSONValue* second = args.size() > 1 ? &args[1] : nullptr;
    if (event == "api-session/added") {
        if (!args.empty())
            if (auto summary = DshWebSessionSummary::decode(args[0])) return {Added{std::move(*summary)}};
    } else if (event == "api-session/removed") {
        if (first) return {Removed{*first}};
    } else if (event == "api-session/status") {
        if (first && second && second->boolValue()) return {Status{*first, *second->boolValue()}};
    } else if (event == "api-session/activity") {
        if (first) return {Activity{*first, dshTimeOfMilliseconds(second)}};
    } else if (event == "api-session/error") {
        if (first) return {Error{*first, textOf(second)}};
    }
    return {Other{std::string(event)}};
}

std::optional<DshQuestion> DshQuestion::decode(const JSONValue& value) {
    auto id = textMember(value, "id");
    if (!id || id->empty()) return std::nullopt;
    DshQuestion question;
    question.id = std::move(*id);
    question.question = textMember(value, "question").value_or("");
    question.header = textMember(value, "header");
    question.detail = textMember(value, "detail");
    if (const JSONValue* options = value["options"]; options && options->arrayValue())
        for (const auto& option : *options->arrayValue())
            if (option.objectValue())
                if (auto label = textMember(option, "label")) question.options.push_back(std::move(*label));
    if (const JSONValue* multi = value["multiSelect"]; multi && multi->boolValue()) question.multiSelect = *multi->boolValue();
    return question;
}

std::optional<DshWaterfall> DshWaterfall::decode(const JSONValue& frame) {
    auto eventId = textMember(frame, "eventId");
    auto sessionId = textMember(frame, "agentId");
    if (!eventId || eventId->empty() || !sessionId || sessionId->empty()) return std::nullopt;
    const JSONValue* request = frame["request"];
    const JSONValue none;
    const JSONValue& body = request ? *request : none;
    const std::string name = textMember(frame, "event").value_or("");
    DshWaterfall waterfall{std::move(*eventId), std::move(*sessionId), Other{name}};
    if (name == "approval/request") {
        waterfall.request = Approval{textMember(body, "toolName"), textMember(body, "callId"), textMember(body, "reason")};
    } else if (name == "user-questions/request") {
        Questions questions;
        if (const JSONValue* list = body["questions"]; list && list->arrayValue())
            for (const auto& element : *list->arrayValue())
                if (auto question = DshQuestion::decode(element)) questions.questions.push_back(std::move(*question));
        waterfall.request = std::move(questions);
    }
    return waterfall;
}

DshEventsFrame DshEventsFrame::decode(const JSONValue& frame) {
    const std::string type = typeOf(frame);
    if (type == "ready") {
        auto clientId = textMember(frame, "clientId");
        if (!clientId || clientId->empty()) return {Other{type}};
        const JSONValue* home = frame.valueAtPath({"host", "home"});
        return {Ready{std::move(*clientId), textOf(home)}};
    }
    if (type == "emit") {
        const JSONValue* args = frame["args"];
        static const JSONValue::Array noArgs;
        return {Emit{DshSessionEmit::decode(textMember(frame, "event").value_or(""),
                                            args && args->arrayValue() ? *args->arrayValue() : noArgs)}};
    }
    if (type == "waterfall") {
        if (auto waterfall = DshWaterfall::decode(frame)) return {Waterfall{std::move(*waterfall)}};
        return {Other{type}};
    }
    if (type == "cancel") {
        if (auto eventId = textMember(frame, "eventId")) return {Cancel{std::move(*eventId)}};
        return {Other{type}};
    }
    return {Other{type}};
}

DshFollowFrame DshFollowFrame::decode(const JSONValue& frame) {
    const std::string type = typeOf(frame);
    if (type == "snapshot") {
        Snapshot snapshot;
        if (const JSONValue* header = frame["header"]) snapshot.header = DshSessionHeader::decode(*header);
        if (const JSONValue* cursor = frame["cursor"]) snapshot.cursor = cursor->intValue();
        if (const JSONValue* records = frame["records"]; records && records->arrayValue())
            for (const auto& record : *records->arrayValue())
                if (auto event = DshSessionEvent::decode(record)) snapshot.events.push_back(std::move(*event));
        if (const JSONValue* hasMore = frame["hasMore"]; hasMore && hasMore->boolValue())
            snapshot.hasMore = *hasMore->boolValue();
        return {std::move(snapshot)};
    }
    if (type == "event") {
        if (auto event = DshSessionEvent::decode(frame)) return {Event{std::move(*event)}};
        return {Other{type}};
    }
    return {Other{type}};
}

}  // namespace wendro
