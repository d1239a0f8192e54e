#pragma once

// Asks a Codex desktop bridge whether it is ready and is the run its descriptor names: one POST
// to its loopback /status route with its bearer token, within one second. Any failure is a no.

#include "WendroConnectors/Codex/CodexBridgeDescriptor.hpp"

#include <boost/asio/awaitable.hpp>

namespace wendro {

boost::asio::awaitable<bool> probeCodexBridge(CodexBridgeDescriptor descriptor);

// The answer rule alone: status 200 and a JSON object whose "ready" is the boolean true and
// whose "instance" is the descriptor's instance.
bool codexBridgeAnswerIsReady(int status, const std::string& body, const std::string& instance);

}  // namespace wendro
