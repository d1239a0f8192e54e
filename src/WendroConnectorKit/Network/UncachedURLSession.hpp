#pragma once

// The process-wide URL session on libcurl: no response cache, no cookies, no redirects.

#include "WendroConnectorKit/Network/URLSession.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

class UncachedURLSession final : public URLSession {
public:
    struct Configuration {
        // Per-request limit when a request's own time-out is longer; none keeps the request's.
        std::optional<std::chrono::milliseconds> resourceTimeout{};
        std::chrono::milliseconds connectTimeout{30'000};
        // Transfers that may run at the same time; the rest wait.
        std::size_t maxConcurrent = 4;
        // Trust roots in place of the system's (PEM file).
        std::optional<std::string> caFile{};
    };

    // Made on first use, once even under concurrent first uses; lives until the process ends.
    static UncachedURLSession& shared();
    static Configuration makeConfiguration() { return Configuration(); }

    explicit UncachedURLSession(Configuration configuration);
    ~UncachedURLSession() override;

    boost::asio::awaitable<URLResponse> data(URLRequest request) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wendro
