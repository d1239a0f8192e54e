#pragma once

// A weak reference to the agent host with the host's executor, made before the services that
// must reach the host later: holding one never keeps the host alive.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace wendro {

class AgentHost;

struct WeakHostRef {
    boost::asio::any_io_executor executor;  // the host's main context
    std::weak_ptr<AgentHost> model;         // empty until the host is complete, and once it is gone
};

}  // namespace wendro
