#pragma once

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Transport/TransportLog.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wendro::testing {

// A test CA and a server certificate for localhost and 127.0.0.1, made with openssl.
struct TestCertificates {
    testsupport::TempFolder folder{"wendro-ws-certs"};
    std::filesystem::path dir = folder.path();
    TestCertificates() {
        std::ofstream(dir / "san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        std::string script =
            "set -e; cd '" + dir.string() +
            "'; "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj /CN=wendro-test-ca 2>/dev/null; "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
            "-subj /CN=localhost 2>/dev/null; "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile san.ext 2>/dev/null";
        SpawnOptions options;
        options.executable = "/bin/sh";
        options.arguments = {"-c", script};
        if (!PlatformProcess::spawn(options).wait().success())
            throw std::runtime_error("openssl could not make the test certificates");
    }
    // The server's certificate and key as the Node ws fixture server's options.
    std::string tlsOptions() const {
        return "\"cert\":\"" + (dir / "server.pem").string() + "\",\"key\":\"" + (dir / "server.key").string() + "\"";
    }
};

// Collects the transports' log lines for the lifetime of the object.
class LogCapture {
public:
    LogCapture() {
        transportlog::setSinkForTesting([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { transportlog::setSinkForTesting({}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(std::string_view fragment) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_)
            if (l.find(fragment) != std::string::npos) ++n;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace wendro::testing
