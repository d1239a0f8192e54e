#pragma once

// HTTP(S) transfers as the relay client and its neighbours make them.

#include "WendroProtocol/URL.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wendro {

struct URLRequest {
    std::string method = "GET";
    URL url{};
    std::map<std::string, std::string> headers{};
    std::optional<std::string> body{};
    std::chrono::milliseconds timeout{60'000};
    // A reply body beyond this aborts the transfer with URLSessionError::tooLarge.
    std::size_t maxResponseBytes = 1 << 20;
};

struct URLResponse {
    int status = 0;
    std::string body{};
    std::map<std::string, std::string> headers{};  // names in lower case; the last of a repeated name

    std::optional<std::string> header(std::string_view name) const;
};

// A transfer that did not give an HTTP reply, or one refused on this side.
class URLSessionError : public std::runtime_error {
public:
    // cannotResolve: no address for the host (or the proxy); cannotConnect: nothing listens there
    // or the connection was refused; tls: the TLS handshake or the certificate check failed.
    enum class Kind { transport, timedOut, tooLarge, badURL, cannotResolve, cannotConnect, tls };
    URLSessionError(Kind kind, std::string description) : std::runtime_error(std::move(description)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class URLSession {
public:
    virtual ~URLSession() = default;
    // Never follows redirects: a 3xx is returned as the reply it is.
    virtual boost::asio::awaitable<URLResponse> data(URLRequest request) = 0;
};

}  // namespace wendro
