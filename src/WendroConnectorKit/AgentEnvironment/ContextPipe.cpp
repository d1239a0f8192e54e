#include "WendroConnectorKit/AgentEnvironment/ContextPipe.hpp"

#include "WendroConnectorKit/Platform/UniqueFd.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

namespace {

bool privateToUs(int fd, bool fifo) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    if (info.st_uid != ::getuid() || (info.st_mode & 077) != 0) return false;
    return fifo ? S_ISFIFO(info.st_mode) : S_ISDIR(info.st_mode);
}

std::optional<std::map<std::string, std::string>> decode(const char* bytes, std::size_t length) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(std::string(bytes, length));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    std::map<std::string, std::string> pairs;
    for (const auto& [key, member] : value.items()) {
        if (!member.is_string()) return std::nullopt;
        pairs[key] = member.get<std::string>();
    }
    return pairs;
}

}  // namespace

boost::asio::awaitable<std::optional<std::map<std::string, std::string>>> ContextPipe::read(std::string path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    UniqueFd directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory || !privateToUs(directory.get(), false)) co_return std::nullopt;
    UniqueFd fifo(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fifo || !privateToUs(fifo.get(), true)) co_return std::nullopt;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    char buffer[maxLineBytes];
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const ssize_t got = ::read(fifo.get(), buffer, sizeof buffer);
        if (got > 0) {
            // A record that arrives in pieces is refused: the writer sends it in one write.
            const void* newline = std::memchr(buffer, '\n', static_cast<std::size_t>(got));
            if (!newline) co_return std::nullopt;
            co_return decode(buffer, static_cast<std::size_t>(static_cast<const char*>(newline) - buffer));
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return std::nullopt;
        timer.expires_after(std::chrono::milliseconds(pauseMilliseconds));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return std::nullopt;
}

}  // namespace wendro
