#pragma once

// The one-line record through which a task's tool environment reaches tools that do not inherit
// the agent's environment: a private FIFO holding {"WENDRO_TOOLS_URL": ..., ...} and a newline.
// The reader refuses a FIFO that another user could have made or read, and waits at most about
// five seconds for the writer.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace wendro {

struct ContextPipe {
    static constexpr std::size_t maxLineBytes = 4096;
    static constexpr int attempts = 100;
    static constexpr int pauseMilliseconds = 50;

    // The string members of the record; none when the folder or the FIFO is not this user's
    // alone, not a FIFO, a link, or no complete record of string values came in time.
    static boost::asio::awaitable<std::optional<std::map<std::string, std::string>>> read(std::string path);
};

}  // namespace wendro
