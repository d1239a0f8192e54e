#pragma once

// The loopback server of Claude Code's hooks, built each time the Claude connector starts: its
// requests to "/hooks/claude" go to the connector while it lives; anything else gets no content.

#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>

namespace wendro {

namespace asio = boost::asio;

class HookEndpoint;

std::shared_ptr<LocalHookServer> makeClaudeHookServer(const asio::any_io_executor& executor,
                                                      const std::filesystem::path& dataFolder,
                                                      std::weak_ptr<HookEndpoint> hooks);

}  // namespace wendro
