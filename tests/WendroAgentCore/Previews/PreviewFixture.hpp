#pragma once

// The fake relay with its preview side, a real dev server on loopback, and the pieces a tunnel
// needs: the relay's preview API over the host's URL session and the daemon's tunnel transport.

#include "WendroConnectorKit/Network/EventLoopWebSocketTransport.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroAgentCore/FakeRelay.hpp"
#include "WendroAgentCore/Previews/PreviewRelayAPI.hpp"
#include "WendroAgentCore/Previews/PreviewTunnel.hpp"

#include "Support/ChildProcess.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wendro {
inline void PrintTo(const PreviewTunnel::State& state, std::ostream* os) { *os << state.description(); }
}  // namespace wendro

namespace wendro::testing {

// A node program of tests/fixtures/preview that prints {"port":N} once it listens.
class NodeServer {
public:
    explicit NodeServer(const std::string& script, std::vector<std::string> arguments = {}) {
        SpawnOptions options;
        options.executable = "node";
        options.arguments = {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/preview/" + script};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.stdoutMode = ChildStdio::pipe();
        child_ = PlatformProcess::spawn(options);
        testsupport::PipeLines lines(child_.stdoutPipe.get());
        auto line = lines.next(testsupport::lineLimitMs);
        if (!line) throw std::runtime_error(script + " did not start");
        port_ = nlohmann::json::parse(*line).at("port").get<int>();
    }
    int port() const { return port_; }

private:
    ChildProcess child_;
    int port_ = 0;
};

class PreviewFixture : public ::testing::Test {
protected:
    PreviewFixture()
        : session(UncachedURLSession::makeConfiguration()), api(session, std::chrono::seconds(15)),
          transport(std::make_shared<EventLoopPreviewTunnelTransport>(EventLoopWebSocketTransport::previewTunnel())) {
        relay.wakeOn(io);
        credentials.relayURL = *URL::parse(relay.httpURL());
        credentials.agentId = "agent-1";
        credentials.agentToken = "token";
    }

    std::string createPreview(std::optional<std::string> title = std::nullopt) {
        return runAwaitable(io, api.create(std::move(title), credentials)).previewId;
    }

    PreviewTunnel::Endpoint endpointFor(std::string previewId) {
        return [this, previewId]() -> boost::asio::awaitable<std::optional<PreviewTunnelEndpoint>> {
            co_return api.tunnelEndpoint(previewId, credentials);
        };
    }

    // The browser's side: a request to the relay's public address of the preview.
    URLResponse browse(const std::string& previewId, const std::string& path, std::string method = "GET",
                       std::optional<std::string> body = std::nullopt, std::map<std::string, std::string> headers = {}) {
        URLRequest request;
        request.method = std::move(method);
        request.url = *URL::parse(relay.httpURL() + "/p/" + previewId + path);
        request.body = std::move(body);
        request.headers = std::move(headers);
        request.maxResponseBytes = 128u << 20;
        return runAwaitable(io, session.data(std::move(request)));
    }

    // curl -si, for what the URL session folds (repeated response fields). The tunnel runs on `io`
    // meanwhile.
    std::string curlHead(const std::string& previewId, const std::string& path) {
        SpawnOptions options;
        options.executable = "curl";
        options.arguments = {"-s", "-i", "--noproxy", "*", relay.httpURL() + "/p/" + previewId + path};
        std::string out;
        std::atomic<bool> done = false;
        std::thread runner([&] {
            out = testsupport::runCaptured(options).out;
            done = true;
        });
        bool finished = testsupport::runUntil(io, [&] { return done.load(); });
        runner.join();
        EXPECT_TRUE(finished);
        return out;
    }

    boost::asio::io_context io;
    FakeRelay relay;
    UncachedURLSession session;
    RelayPreviewAPI api;
    std::shared_ptr<PreviewTunnelTransport> transport;
    RelayCredentials credentials;
};

}  // namespace wendro::testing
