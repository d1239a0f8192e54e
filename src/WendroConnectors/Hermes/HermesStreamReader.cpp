#include "WendroConnectors/Hermes/HermesStreamReader.hpp"

#include "WendroProtocol/UnicodeText.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace wendro {

namespace {

const std::string* stringAt(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    return value ? value->stringValue() : nullptr;
}

}  // namespace

std::optional<std::string> HermesStreamReader::feed(std::string_view chunk) {
    if (finished_) return std::nullopt;
    std::optional<std::string> reported;
    lines_.feed(chunk, [&](std::string_view line) {
        auto id = parseLine(line);
        if (id && !reported) reported = std::move(id);
    });
    return reported;
}

std::optional<std::string> HermesStreamReader::captureSessionID(const JSONValue& object) {
    if (sessionID_) return std::nullopt;
    const std::string* id = stringAt(object, "session_id");
    if (!id) return std::nullopt;
    const std::string_view trimmed = UnicodeText::trimmed(*id);
    if (trimmed.empty()) return std::nullopt;
    sessionID_ = std::string(trimmed);
    return sessionID_;
}

std::optional<std::string> HermesStreamReader::parseLine(std::string_view line) {
    auto value = JSONValue::tryParse(line);
    if (!value || !value->objectValue()) return std::nullopt;
    const std::string* type = stringAt(*value, "type");
    if (!type) return std::nullopt;
    if (*type == "system") {
        const std::string* subtype = stringAt(*value, "subtype");
        if (subtype && *subtype != "init") return std::nullopt;
        return captureSessionID(*value);
    }
    if (*type == "text") {
        if (const std::string* text = stringAt(*value, "text")) streamedText_ += *text;
        return std::nullopt;
    }
    if (*type == "tool_use" || *type == "tool_result") {
        streamedText_.clear();
        return std::nullopt;
    }
    if (*type == "result") {
        sawResult_ = true;
        if (const std::string* text = stringAt(*value, "text")) resultText_ = *text;
        if (auto code = exitCode((*value)["exit_code"]); code && *code != 0) resultFailed_ = true;
        if (auto error = errorText((*value)["error"])) {
            resultFailed_ = true;
            errorMessage_ = std::move(error);
        }
        return captureSessionID(*value);
    }
    return std::nullopt;
}

std::optional<std::int64_t> HermesStreamReader::exitCode(const JSONValue* value) {
    if (!value) return std::nullopt;
    if (auto integer = value->intValue()) return integer;
    if (value->kind() == JSONValue::Kind::number) {
        const double number = std::trunc(*value->doubleValue());
        if (number >= -9.2e18 && number <= 9.2e18) return static_cast<std::int64_t>(number);
        return std::nullopt;
    }
    const std::string* text = value->stringValue();
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    }
    std::int64_t parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return parsed;
}

std::optional<std::string> HermesStreamReader::errorText(const JSONValue* value) {
    if (!value) return std::nullopt;
    if (const std::string* text = value->stringValue()) {
        const std::string_view trimmed = UnicodeText::trimmed(*text);
        return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    }
    if (value->objectValue()) {
        if (const std::string* message = stringAt(*value, "message")) {
            const std::string_view trimmed = UnicodeText::trimmed(*message);
            if (!trimmed.empty()) return std::string(trimmed);
        }
        return std::string("hermes 报错");
    }
    return std::nullopt;
}

HermesStreamReader::Result HermesStreamReader::finish(ProcessExit exit, std::optional<std::string> errorOutput) {
    const std::int32_t exitStatus = exit.code;
    const std::string rest = lines_.takeRest();
    if (!finished_ && !rest.empty()) parseLine(rest);
    finished_ = true;
    Result result;
    result.sessionID = sessionID_;
    result.errorOutput = std::move(errorOutput);
    if (resultText_ && !UnicodeText::trimmed(*resultText_).empty())
        result.lastText = std::string(UnicodeText::trimmed(*resultText_));
    else if (!UnicodeText::trimmed(streamedText_).empty()) result.lastText = std::string(UnicodeText::trimmed(streamedText_));
    if (!resultFailed_ && exitStatus == 0 && sawResult_) {
        result.errorMessage = errorMessage_;
        return result;
    }
    result.failed = true;
    if (errorMessage_) result.errorMessage = errorMessage_;
    else if (result.errorOutput) return result;  // hermes' own words say more than its exit status
    else if (!sawResult_) result.errorMessage = "hermes 没有正常结束（" + exitWording(exit) + "）";
    else if (exitStatus != 0) result.errorMessage = "hermes " + exitWording(exit);
    return result;
}

}  // namespace wendro
