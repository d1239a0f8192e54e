#pragma once

// The failure of every tool call and of the tool environment: a complete Chinese sentence for
// the agent or the user, the same in English for the MCP server's answers, and the exit status
// of the command line.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace wendro {

class ToolsError : public std::exception {
public:
    enum class Case { invalidToolsURL, server, unreachable, invalidResponse, missingEnvironment, timedOut };
    static constexpr int timeoutSeconds = 120;

    static ToolsError invalidToolsURL(std::string url) { return ToolsError(Case::invalidToolsURL, 0, std::move(url)); }
    // `english`: the daemon's refusal in English, where it gave one.
    static ToolsError server(int status, std::string message, std::string english = {}) {
        ToolsError error(Case::server, status, std::move(message));
        error.english_ = std::move(english);
        return error;
    }
    static ToolsError unreachable(std::string detail) { return ToolsError(Case::unreachable, 0, std::move(detail)); }
    static ToolsError invalidResponse(std::string detail) { return ToolsError(Case::invalidResponse, 0, std::move(detail)); }
    static ToolsError missingEnvironment() { return ToolsError(Case::missingEnvironment, 0, {}); }
    static ToolsError timedOut() { return ToolsError(Case::timedOut, 0, {}); }

    Case kind() const { return case_; }
    int status() const { return status_; }
    const std::string& payload() const { return payload_; }
    // The daemon's refusal for the MCP server: its English text, else its own words.
    const std::string& englishPayload() const { return english_.empty() ? payload_ : english_; }
    const std::string& message() const { return message_; }
    // The MCP server's wording; a refusal of the daemon without English keeps the daemon's own words.
    std::string englishMessage() const;
    std::int32_t exitCode() const { return case_ == Case::invalidToolsURL || case_ == Case::missingEnvironment ? 2 : 1; }
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const ToolsError& other) const {
        return case_ == other.case_ && status_ == other.status_ && payload_ == other.payload_ && english_ == other.english_;
    }

private:
    ToolsError(Case value, int status, std::string payload);
    Case case_;
    int status_;
    std::string payload_;
    std::string english_;
    std::string message_;
};

}  // namespace wendro
