#include "WendroConnectors/Claude/ClaudeFailure.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

const auto usage = [](std::optional<std::string> resetsAt = std::nullopt) { return FailureDiagnosis::usageLimit(resetsAt); };

TEST(ClaudeFailure, UsageLimitsAndTheirResetTime) {
    struct Case {
        std::string text;
        std::optional<FailureDiagnosis> diagnosis;
    } cases[] = {
        {"Claude usage limit reached|1767225600", usage("2026-01-01T00:00:00Z")},
        {"Claude usage limit reached|1767225600 try later", usage("2026-01-01T00:00:00Z")},
        {"Claude usage limit reached| 1767225600", usage()},
        {"You've hit your limit", usage()},
        {"hit your limit|17672256", usage()},
        {"limit reached", std::nullopt},
        {"limit reached, resets at 5pm", usage()},
        {"INVALID API KEY", FailureDiagnosis::notSignedIn()},
        {"OAuth Token Has Expired", FailureDiagnosis::signInExpired()},
        {"not logged in; usage limit reached", FailureDiagnosis::notSignedIn()},
        {"failed to authenticate: not logged in", FailureDiagnosis::signInExpired()},
        {"", std::nullopt},
        {"some other error", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyClaudeUsageLimit(c.text), c.diagnosis) << c.text;
    EXPECT_FALSE(classifyClaudeUsageLimit(std::nullopt));
}

TEST(ClaudeFailure, APIErrorTypes) {
    EXPECT_EQ(classifyClaudeAPIError(std::string(" RATE_LIMIT "), std::nullopt), usage());
    EXPECT_EQ(classifyClaudeAPIError(std::string("billing_error"), std::string("x|1767225600")), usage("2026-01-01T00:00:00Z"));
    EXPECT_FALSE(classifyClaudeAPIError(std::string("server_error"), std::string("usage limit reached")));
    EXPECT_EQ(classifyClaudeAPIError(std::string(""), std::string("usage limit reached")), usage());
    EXPECT_EQ(classifyClaudeAPIError(std::string("authentication_failed"), std::nullopt), FailureDiagnosis::notSignedIn());
    EXPECT_EQ(classifyClaudeAPIError(std::string("authentication_failed"), std::string("OAuth token has expired")),
              FailureDiagnosis::signInExpired());
}

}  // namespace
}  // namespace wendro
