#include "WendroConnectorKit/Transport/StreamJSONReader.hpp"

#include <cstring>
#include <vector>

#include "WendroConnectorKit/Platform/JSONValue.hpp"

namespace wendro {

namespace {

// Length of a white-space or line-break character at the front of s, 0 when there is none.
std::size_t spaceAtFront(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    for (std::string_view w : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                               "\xE2\x81\x9F", "\xE3\x80\x80"})
        if (s.starts_with(w)) return w.size();
    if (s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80' && static_cast<unsigned char>(s[2]) >= 0x80 &&
        static_cast<unsigned char>(s[2]) <= 0x8A)
        return 3;
    return 0;
}

std::string trimmed(std::string_view s) {
    while (std::size_t n = spaceAtFront(s)) s.remove_prefix(n);
    for (bool again = true; again;) {
        again = false;
        for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
            if (spaceAtFront(s.substr(s.size() - n)) == n) {
                s.remove_suffix(n);
                again = true;
                break;
            }
        }
    }
    return std::string(s);
}

std::optional<std::string> assistantText(const JSONValue& line) {
    const JSONValue* content = nullptr;
    if (const JSONValue* message = line["message"]; message && message->objectValue() && (*message)["content"])
        content = (*message)["content"];
    else
        content = line["content"];
    if (!content) return std::nullopt;
    if (const auto* text = content->stringValue()) return trimmed(*text);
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
        return trimmed(joined);
    }
    return std::nullopt;
}

}  // namespace

void StreamJSONReader::setSessionIDCallback(std::function<void(const std::string&)> callback) {
    std::lock_guard lock(mutex_);
    sessionIDCallback_ = std::move(callback);
}
void StreamJSONReader::setFinishedCallback(std::function<void(const Result&)> callback) {
    std::lock_guard lock(mutex_);
    finishedCallback_ = std::move(callback);
}
void StreamJSONReader::setControlCallback(
    std::function<void(const std::string&, const std::optional<std::string>&)> callback) {
    std::lock_guard lock(mutex_);
    controlCallback_ = std::move(callback);
}
void StreamJSONReader::setResultCallback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    resultCallback_ = std::move(callback);
}
void StreamJSONReader::setOverlongLineCallback(std::function<void(std::size_t)> callback) {
    std::lock_guard lock(mutex_);
    overlongLineCallback_ = std::move(callback);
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
        if (bytes.empty())
            self->finish();
        else
            self->intake(bytes);
    });
}

void StreamJSONReader::intake(std::string_view bytes) {
    std::optional<std::string> newSessionID;
    std::vector<std::pair<std::string, std::optional<std::string>>> controls;
    bool sawResultLine = false;
    std::vector<std::size_t> overlong;
    std::function<void(const std::string&)> sessionCallback;
    std::function<void(const std::string&, const std::optional<std::string>&)> controlCallback;
    std::function<void()> resultCallback;
    std::function<void(std::size_t)> overlongCallback;
    {
        std::lock_guard lock(mutex_);
        if (discarding_) {
            auto lf = bytes.find('\n');
            if (lf == std::string_view::npos) {
                discarded_ += bytes.size();
                return;
            }
            discarded_ += lf;
            overlong.push_back(discarded_);
            discarding_ = false;
            discarded_ = 0;
            bytes.remove_prefix(lf + 1);
        }
        buffer_.append(bytes);
        std::size_t start = 0;
        std::vector<std::string_view> lines;
        for (;;) {
            const void* found = std::memchr(buffer_.data() + start, '\n', buffer_.size() - start);
            if (!found) break;
            std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
            lines.emplace_back(buffer_.data() + start, end - start);
            start = end + 1;
        }
        for (std::string_view line : lines) {
            auto value = JSONValue::tryParse(line);
            if (!value || !value->objectValue()) continue;
            const JSONValue* typeValue = (*value)["type"];
            const std::string* type = typeValue ? typeValue->stringValue() : nullptr;
            if (!type) continue;
            if (*type == "system") {
                if (sessionID_) continue;
                const JSONValue* subtype = (*value)["subtype"];
                const JSONValue* id = (*value)["session_id"];
                if (subtype && subtype->stringValue() && *subtype->stringValue() == "init" && id &&
                    id->stringValue() && !id->stringValue()->empty()) {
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
        }
        buffer_.erase(0, start);
        if (buffer_.size() > maxLineBytes) {
            discarding_ = true;
            discarded_ = buffer_.size();
            buffer_.clear();
            buffer_.shrink_to_fit();
        }
        if (newSessionID) sessionCallback = sessionIDCallback_;
        if (!controls.empty()) controlCallback = controlCallback_;
        if (sawResultLine) resultCallback = resultCallback_;
        if (!overlong.empty()) overlongCallback = overlongLineCallback_;
    }
    if (overlongCallback)
        for (auto size : overlong) overlongCallback(size);
    if (sessionCallback) sessionCallback(*newSessionID);
    if (controlCallback)
        for (const auto& [line, session] : controls) controlCallback(line, session);
    if (resultCallback) resultCallback();
}

void StreamJSONReader::finish() {
    Result result;
    std::function<void(const Result&)> callback;
    std::optional<std::size_t> unterminatedOverlong;
    std::function<void(std::size_t)> overlongCallback;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        handle_->clearPollingReadabilityHandler();
        result = Result{sessionID_, lastText_, failed_ || !sawResult_, errorText_};
        callback = finishedCallback_;
        if (discarding_) {
            unterminatedOverlong = discarded_;
            overlongCallback = overlongLineCallback_;
        }
    }
    if (unterminatedOverlong && overlongCallback) overlongCallback(*unterminatedOverlong);
    if (callback) callback(result);
}

}  // namespace wendro
