#pragma once

#include <stdexcept>
#include <string>

namespace wendro {

// A refusal of the artifact service: a text for the user and the HTTP status of the tool API.
class ArtifactServiceError : public std::runtime_error {
public:
    ArtifactServiceError(std::string message, int status)
        : std::runtime_error(message), message(std::move(message)), status(status) {}
    std::string message;
    int status;
};

}  // namespace wendro
