#include "WendroConnectorKit/Transport/LoopbackSocket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendro {

LoopbackSocket::Failure::Failure(std::string callValue, int codeValue)
    : std::runtime_error(callValue + ": " + std::strerror(codeValue) + " (errno " + std::to_string(codeValue) + ")"),
      call(std::move(callValue)),
      code(codeValue) {}

LoopbackSocket::Listening LoopbackSocket::listen(std::uint16_t port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Failure("socket", errno);
    auto fail = [fd](const char* call) {
        int code = errno;
        ::close(fd);
        throw Failure(call, code);
    };
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("setsockopt(SO_REUSEADDR)");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(fd, backlog) != 0) fail("listen");
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl(O_NONBLOCK)");
    return {fd, ntohs(address.sin_port)};
}

std::string LoopbackSocket::peerAddress(const sockaddr_storage& address) {
    char buffer[47];
    const char* text = nullptr;
    if (address.ss_family == AF_INET6)
        text = ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, buffer, sizeof buffer);
    else if (address.ss_family == AF_INET)
        text = ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

LoopbackSocket::ReadResult LoopbackSocket::receive(int descriptor, std::size_t maxBytes) {
    std::string buffer(maxBytes, '\0');
    for (;;) {
        ssize_t n = ::recv(descriptor, buffer.data(), maxBytes, 0);
        if (n > 0) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        if (n == 0) return Closed{};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return WouldBlock{};
        return Failed{errno};
    }
}

bool LoopbackSocket::waitReady(int descriptor, short events, double timeoutSeconds) {
    pollfd p{descriptor, events, 0};
    double ms = timeoutSeconds * 1000.0;
    int timeout = ms >= 2147483647.0 ? 2147483647 : (ms <= 0 ? 0 : static_cast<int>(ms));
    for (;;) {
        int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        return (p.revents & (events | POLLERR | POLLHUP)) != 0;
    }
}

bool LoopbackSocket::sendAll(int descriptor, std::string_view bytes, double timeoutSeconds) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(descriptor, POLLOUT, timeoutSeconds)) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace wendro
