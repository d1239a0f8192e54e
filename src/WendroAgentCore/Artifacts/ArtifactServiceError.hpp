#pragma once

#include <stdexcept>
#include <string>

namespace wendro {

// A refusal of the artifact service: a text for the user and the HTTP status of the tool API.
class ArtifactServiceError : public std::runtime_error {
public:
    ArtifactServiceError(std::string messageValue, int statusValue)
        : std::runtime_error(messageValue), message(std::move(messageValue)), status(statusValue) {}
    std::string message;
    int status;
};

}  // namespace wendro
