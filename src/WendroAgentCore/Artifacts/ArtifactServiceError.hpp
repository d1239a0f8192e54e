#pragma once

#include <stdexcept>
#include <string>

namespace wendro {

// A refusal of the artifact service: a text for the user, the same in English for an agent's MCP
// tools (empty where there is none) and the HTTP status of the tool API.
class ArtifactServiceError : public std::runtime_error {
public:
    ArtifactServiceError(std::string messageValue, int statusValue, std::string englishValue = {})
        : std::runtime_error(messageValue), message(std::move(messageValue)), status(statusValue),
          english(std::move(englishValue)) {}
    std::string message;
    int status;
    std::string english;
};

}  // namespace wendro
