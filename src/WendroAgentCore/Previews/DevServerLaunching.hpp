#pragma once

// Starting a managed dev server for a command preview.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

class DevServerHandle {
public:
    virtual ~DevServerHandle() = default;
    virtual std::int32_t processGroup() const = 0;
    // Ends the whole process group and waits for that; any number of callers share one stop.
    virtual boost::asio::awaitable<void> stop() = 0;
};

class DevServerLaunching {
public:
    virtual ~DevServerLaunching() = default;
    // Returns once the port accepts connections; fails with PreviewError.
    virtual boost::asio::awaitable<std::shared_ptr<DevServerHandle>> launch(std::string command, std::string cwd,
                                                                            std::int64_t port,
                                                                            std::optional<std::string> pathPrefix) = 0;
};

}  // namespace wendro
