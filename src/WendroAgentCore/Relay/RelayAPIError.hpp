#pragma once

// A relay REST call that the relay refused: the HTTP status and the reply body.

#include <stdexcept>
#include <string>

namespace wendro {

class RelayAPIError : public std::runtime_error {
public:
    RelayAPIError(int status, std::string body)
        : std::runtime_error("relay HTTP " + std::to_string(status) + ": " + body), status_(status), body_(std::move(body)) {}
    int status() const { return status_; }
    const std::string& body() const { return body_; }
    // "relay HTTP <status>: <body>"; failures found on this host carry status 0.
    std::string description() const { return what(); }
    friend bool operator==(const RelayAPIError& a, const RelayAPIError& b) {
        return a.status_ == b.status_ && a.body_ == b.body_;
    }

private:
    int status_;
    std::string body_;
};

}  // namespace wendro
