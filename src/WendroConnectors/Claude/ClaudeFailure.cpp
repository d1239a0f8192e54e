#include "WendroConnectors/Claude/ClaudeFailure.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectors/Claude/ClaudeText.hpp"

#include <array>
#include <charconv>
#include <chrono>

namespace wendro {

namespace {

constexpr std::array<std::string_view, 4> expiredSignIn = {"oauth token has expired", "oauth access token has been revoked",
                                                           "authentication_error", "failed to authenticate"};
constexpr std::array<std::string_view, 3> missingSignIn = {"not logged in", "please run /login", "invalid api key"};
constexpr std::array<std::string_view, 3> usageLimit = {"usage limit reached", "hit your limit", "rate_limit_error"};

template <std::size_t N>
bool containsAny(const std::string& text, const std::array<std::string_view, N>& patterns) {
    for (std::string_view pattern : patterns)
        if (text.find(pattern) != std::string::npos) return true;
    return false;
}

}  // namespace

std::optional<FailureDiagnosis> classifyClaudeAuthFailure(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    const std::string lower = UnicodeText::asciiLowercased(*text);
    if (containsAny(lower, expiredSignIn)) return FailureDiagnosis::signInExpired();
    if (containsAny(lower, missingSignIn)) return FailureDiagnosis::notSignedIn();
    return std::nullopt;
}

std::optional<FailureDiagnosis> classifyClaudeUsageLimit(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    if (auto auth = classifyClaudeAuthFailure(text)) return auth;
    const std::string lower = UnicodeText::asciiLowercased(*text);
    if (containsAny(lower, usageLimit) ||
        (lower.find("limit reached") != std::string::npos && lower.find("resets") != std::string::npos))
        return FailureDiagnosis::usageLimit(parseClaudeResetTime(*text));
    return std::nullopt;
}

std::optional<FailureDiagnosis> classifyClaudeAPIError(const std::optional<std::string>& errorType,
                                                       const std::optional<std::string>& message) {
    const std::string type = errorType ? UnicodeText::asciiLowercased(UnicodeText::trimmed(*errorType)) : "";
    if (type.empty()) return classifyClaudeUsageLimit(message);
    if (type == "rate_limit" || type == "billing_error")
        return FailureDiagnosis::usageLimit(message ? parseClaudeResetTime(*message) : std::nullopt);
    if (type == "authentication_failed") return classifyClaudeAuthFailure(message).value_or(FailureDiagnosis::notSignedIn());
    return std::nullopt;
}

std::optional<std::string> parseClaudeResetTime(std::string_view text) {
    const std::size_t bar = text.rfind('|');
    if (bar == std::string_view::npos) return std::nullopt;
    std::size_t end = bar + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::string_view digits = text.substr(bar + 1, end - bar - 1);
    if (digits.size() < 9) return std::nullopt;
    long long seconds = 0;
    auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc() || stop != digits.data() + digits.size()) return std::nullopt;
    // Beyond what the calendar formatter handles the text is no reset time.
    if (seconds > 253'402'300'799LL) return std::nullopt;
    return ProtocolJSON::timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

}  // namespace wendro
