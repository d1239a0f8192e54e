#include "WendroConnectors/Codex/CodexBridgeProbe.hpp"

#include "WendroProtocol/URL.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace wendro {

bool codexBridgeAnswerIsReady(int status, const std::string& body, const std::string& instance) {
    if (status != 200) return false;
    const auto value = nlohmann::json::parse(body, nullptr, false);
    if (!value.is_object()) return false;
    const auto ready = value.find("ready");
    if (ready == value.end() || !ready->is_boolean() || !ready->get<bool>()) return false;
    const auto answered = value.find("instance");
    return answered != value.end() && answered->is_string() && answered->get<std::string>() == instance;
}

boost::asio::awaitable<bool> probeCodexBridge(CodexBridgeDescriptor descriptor) {
    auto url = URL::parse("http://127.0.0.1:" + std::to_string(descriptor.port) + "/status");
    if (!url) co_return false;
    UncachedURLSession::Configuration configuration;
    configuration.resourceTimeout = std::chrono::seconds(1);
    configuration.connectTimeout = std::chrono::seconds(1);
    // One session per probe: nothing is kept alive between probes.
    auto session = std::make_unique<UncachedURLSession>(configuration);
    URLRequest request;
    request.method = "POST";
    request.url = *url;
    request.headers = {{"Authorization", "Bearer " + descriptor.token}, {"Content-Type", "application/json"}};
    request.body = "{}";
    request.timeout = std::chrono::seconds(1);
    try {
        const URLResponse response = co_await session->data(std::move(request));
        co_return codexBridgeAnswerIsReady(response.status, response.body, descriptor.instance);
    } catch (const std::exception&) {
        co_return false;
    }
}

}  // namespace wendro
