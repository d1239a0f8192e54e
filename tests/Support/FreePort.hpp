#pragma once

// A loopback port nobody listens on at the moment, for a server a test starts itself and must tell
// its port in advance (a dev server, a gateway with a configured port). It is taken at random below
// the kernel's ephemeral range: a port from that range could be handed to another test's bind to
// port 0 (or outgoing connection) before the server binds it.

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendro::testsupport {

namespace detail {

// Binds 127.0.0.1:`port` (0: any) and gives the port that was bound, or 0.
inline int bindLoopbackOnce(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

}  // namespace detail

inline int freeLoopbackPort() {
    int ephemeralLow = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeralLow;
    constexpr int low = 10000;
    if (ephemeralLow - 1 > low) {
        std::mt19937 pick(std::random_device{}());
        std::uniform_int_distribution<int> ports(low, ephemeralLow - 1);
        for (int attempt = 0; attempt < 100; ++attempt)
            if (const int port = detail::bindLoopbackOnce(ports(pick))) return port;
    }
    if (const int port = detail::bindLoopbackOnce(0)) return port;
    throw std::runtime_error("no free loopback port");
}

}  // namespace wendro::testsupport
