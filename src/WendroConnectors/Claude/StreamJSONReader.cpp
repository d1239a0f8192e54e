#include "WendroConnectors/Claude/StreamJSONReader.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <vector>

namespace wendro {

namespace {

std::optional<std::string> assistantText(const JSONValue& line) {
    const JSONValue* content = nullptr;
    if (const JSONValue* message = line["message"]; message && message->objectValue() && (*message)["content"])
        content = (*message)["content"];
    else content = line["content"];
    if (!content) return std::nullopt;
    if (const auto* text = content->stringValue()) return std::string(UnicodeText::trimmed(*text));
    if (const auto* elements = content->arrayValue()) {
        std::string joined;
        bool first = true;
        for (const auto& element : *elements) {
            const JSONValue* text = element["text"];
            if (!text || !text->stringValue()) continue;
            if (!first) joined += '\n';
            first = false;
            joined += *text->stringValue();
        }
        return std::string(UnicodeText::trimmed(joined));
    }
    return std::nullopt;
}

}  // namespace

void StreamJSONReader::setListener(std::shared_ptr<Listener> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void StreamJSONReader::start() {
    std::weak_ptr<StreamJSONReader> weak = weak_from_this();
    handle_->setPollingReadabilityHandler([weak](FileHandle& handle) {
        std::string bytes = handle.readAvailable();
        auto self = weak.lock();
        if (!self) {
            handle.clearPollingReadabilityHandler();
            return;
        }
        if (bytes.empty()) self->finish();
        else self->intake(bytes);
    });
}

void StreamJSONReader::intake(std::string_view bytes) {
    std::optional<std::string> newSessionID;
    std::vector<std::pair<std::string, std::optional<std::string>>> controls;
    bool sawResultLine = false;
    std::vector<std::pair<std::size_t, std::string>> overlong;
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(mutex_);
        auto fed = lines_.feed(bytes, [&](std::string_view line) {
            auto value = JSONValue::tryParse(line);
            if (!value || !value->objectValue()) return;
            const JSONValue* typeValue = (*value)["type"];
            const std::string* type = typeValue ? typeValue->stringValue() : nullptr;
            if (!type) return;
            if (*type == "system") {
                if (sessionID_) return;
                const JSONValue* subtype = (*value)["subtype"];
                const JSONValue* id = (*value)["session_id"];
                if (subtype && subtype->stringValue() && *subtype->stringValue() == "init" && id && id->stringValue() &&
                    !id->stringValue()->empty()) {
                    sessionID_ = *id->stringValue();
                    newSessionID = sessionID_;
                }
            } else if (*type == "assistant") {
                if (auto text = assistantText(*value); text && !text->empty()) lastText_ = std::move(*text);
            } else if (*type == "result") {
                sawResult_ = true;
                sawResultLine = true;
                const JSONValue* isErrorValue = (*value)["is_error"];
                bool isError = isErrorValue && isErrorValue->boolValue() && *isErrorValue->boolValue();
                const JSONValue* subtypeValue = (*value)["subtype"];
                std::string subtype = subtypeValue && subtypeValue->stringValue() ? *subtypeValue->stringValue() : "success";
                if (isError || subtype != "success") failed_ = true;
                const JSONValue* result = (*value)["result"];
                if (result && result->stringValue() && !result->stringValue()->empty()) {
                    lastText_ = *result->stringValue();
                    if (isError) errorText_ = *result->stringValue();
                }
            } else if (*type == "control_request" || *type == "control_cancel_request") {
                controls.emplace_back(std::string(line), sessionID_);
            }
        });
        if (fed.skipped) overlong.emplace_back(fed.skipped->bytes, std::move(fed.skipped->head));
        if (newSessionID || !controls.empty() || sawResultLine || !overlong.empty()) listener = listener_;
    }
    if (!listener) return;
    for (const auto& [size, head] : overlong) listener->overlongLine(size, head);
    if (newSessionID) listener->sessionStarted(*newSessionID);
    for (const auto& [line, session] : controls) listener->controlLine(line, session);
    if (sawResultLine) listener->resultSeen();
}

void StreamJSONReader::finish() {
    Result result;
    std::shared_ptr<Listener> listener;
    std::optional<std::pair<std::size_t, std::string>> unterminatedOverlong;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        handle_->clearPollingReadabilityHandler();
        result = Result{sessionID_, lastText_, failed_ || !sawResult_, errorText_};
        listener = listener_;
        if (auto skipped = lines_.unfinishedSkip()) unterminatedOverlong.emplace(skipped->bytes, std::move(skipped->head));
    }
    if (!listener) return;
    if (unterminatedOverlong) listener->overlongLine(unterminatedOverlong->first, unterminatedOverlong->second);
    listener->finished(result);
}

}  // namespace wendro
